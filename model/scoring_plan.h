#pragma once
// How one scoring call arranges its forward passes. The prompts form a tree
// of segments: a segment is rows [begin, end) of one prompt and continues the
// positions of its parent, so a beginning that several prompts share is
// computed once. Passes pack segments whose parents are computed, up to
// PlanLimits::passRows rows at a time. Plain C++ over token ids; running a plan is the
// scoring procedure's business.

#include <cstdint>
#include <vector>

namespace velto::model {

struct PlanLimits {
  // Rows of one pass (a longer segment is split into a chain). Beyond about a
  // thousand rows the products gain little, and the pass's working memory grows.
  int passRows = 1024;
  int minShared = 32;   // a shared beginning shorter than this is computed per prompt
};

struct ScoringPlan {
  struct End {
    int chat;  // index into the prompts
    int row;   // row of the segment at which the chat's prompt ends
  };
  struct Segment {
    int parent = -1;  // -1: starts at position 0
    int prompt = 0;   // a prompt whose tokens [begin, end) are the segment's rows
    int begin = 0, end = 0;
    std::vector<End> ends;
    std::vector<int> children;
    int length() const { return end - begin; }
  };
  std::vector<Segment> segments;
  // Passes in the order to run them, each its segments in row order. Every
  // segment is in exactly one pass, after its parent's; a parent's keys are
  // needed until its last child's pass, and the order is depth first so that
  // only the prefixes on one path of the tree are alive at once.
  std::vector<std::vector<int>> passes;
};

// The plan for `prompts` (each non-empty). Every chat ends in exactly one
// segment; identical prompts end at the same row.
ScoringPlan planScoring(const std::vector<std::vector<std::int32_t>>& prompts,
                        const PlanLimits& limits = {});

}  // namespace velto::model
