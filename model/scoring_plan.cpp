#include "model/scoring_plan.h"

#include <algorithm>
#include <deque>
#include <functional>
#include <numeric>
#include <stdexcept>

namespace velto::model {

namespace {

using Prompts = std::vector<std::vector<std::int32_t>>;

class Planner {
 public:
  Planner(const Prompts& prompts, const PlanLimits& limits) : prompts_(prompts), limits_(limits) {}

  ScoringPlan run() {
    if (limits_.passRows <= 0 || limits_.minShared < 1)
      throw std::invalid_argument("[scoring] plan limits must be positive");
    std::vector<int> order(prompts_.size());
    std::iota(order.begin(), order.end(), 0);
    for (int chat : order)
      if (prompts_[chat].empty()) throw std::invalid_argument("[scoring] a prompt has no tokens");
    // Sorted, a prompt comes right before those it is a prefix of, and every
    // set of prompts sharing a beginning is one run.
    std::stable_sort(order.begin(), order.end(),
                     [&](int a, int b) { return prompts_[a] < prompts_[b]; });
    std::vector<int> roots;
    build(order, 0, static_cast<int>(order.size()), 0, -1, roots);
    dissolve(roots);
    for (int root : roots) split(root);
    compact(roots);
    schedule(roots);
    return std::move(plan_);
  }

 private:
  int commonLength(int a, int b) const {
    const auto& x = prompts_[a];
    const auto& y = prompts_[b];
    const std::size_t n = std::min(x.size(), y.size());
    std::size_t i = 0;
    while (i < n && x[i] == y[i]) ++i;
    return static_cast<int>(i);
  }

  int length(int chat) const { return static_cast<int>(prompts_[chat].size()); }

  int add(int parent, int prompt, int begin, int end) {
    ScoringPlan::Segment segment;
    segment.parent = parent;
    segment.prompt = prompt;
    segment.begin = begin;
    segment.end = end;
    plan_.segments.push_back(std::move(segment));
    return static_cast<int>(plan_.segments.size()) - 1;
  }

  // The segments of the sorted prompts order[lo, hi), which share positions
  // [0, depth), below `parent`, appended to `out`: the radix tree.
  void build(const std::vector<int>& order, int lo, int hi, int depth, int parent,
             std::vector<int>& out) {
    // Each run of prompts that agree at `depth` shares a longer beginning.
    for (int first = lo; first < hi;) {
      int last = first + 1;
      while (last < hi && prompts_[order[last]][depth] == prompts_[order[first]][depth]) ++last;
      const int shared = commonLength(order[first], order[last - 1]);
      const int node = add(parent, order[first], depth, shared);
      // Prompts that end here come first in the run.
      int next = first;
      while (next < last && length(order[next]) == shared) {
        plan_.segments[node].ends.push_back({order[next], shared - depth - 1});
        ++next;
      }
      std::vector<int> children;
      build(order, next, last, shared, node, children);
      plan_.segments[node].children = std::move(children);
      out.push_back(node);
      first = last;
    }
  }

  // A shared beginning shorter than minShared costs more as a pass of its own
  // than computing it with each prompt: its children take its rows over, and
  // prompts that end inside it become a segment of their own (they lie on one
  // path, so one segment holds them all).
  void dissolve(std::vector<int>& siblings) {
    std::vector<int> kept;
    std::deque<int> queue(siblings.begin(), siblings.end());
    while (!queue.empty()) {
      const int s = queue.front();
      queue.pop_front();
      auto segment = plan_.segments[s];
      if (segment.children.empty() || segment.length() >= limits_.minShared) {
        kept.push_back(s);
        dissolve(plan_.segments[s].children);
        continue;
      }
      if (!segment.ends.empty()) {
        int rows = 0;
        for (const auto& end : segment.ends) rows = std::max(rows, end.row + 1);
        const int leaf = add(segment.parent, segment.prompt, segment.begin, segment.begin + rows);
        plan_.segments[leaf].ends = segment.ends;
        kept.push_back(leaf);
      }
      for (int child : segment.children) {
        auto& taken = plan_.segments[child];
        for (auto& end : taken.ends) end.row += taken.begin - segment.begin;
        taken.begin = segment.begin;
        taken.parent = segment.parent;
        queue.push_back(child);
      }
    }
    siblings = std::move(kept);
  }

  // Renumbers the segments reachable from `roots` in depth-first order, and
  // drops the others.
  void compact(std::vector<int>& roots) {
    std::vector<ScoringPlan::Segment> segments;
    std::vector<int> map(plan_.segments.size(), -1);
    std::function<int(int, int)> visit = [&](int old, int parent) {
      const int id = static_cast<int>(segments.size());
      map[old] = id;
      segments.push_back(plan_.segments[old]);
      segments[id].parent = parent;
      std::vector<int> children;
      for (int child : plan_.segments[old].children) children.push_back(visit(child, id));
      segments[id].children = std::move(children);
      return id;
    };
    for (int& root : roots) root = visit(root, -1);
    plan_.segments = std::move(segments);
  }

  // Splits segments longer than a pass into chains.
  void split(int node) {
    while (plan_.segments[node].length() > limits_.passRows) {
      auto& segment = plan_.segments[node];
      const int cut = segment.begin + limits_.passRows;
      const int rest = add(node, segment.prompt, cut, segment.end);
      auto& head = plan_.segments[node];  // `add` may have moved it
      auto& tail = plan_.segments[rest];
      tail.children = std::move(head.children);
      for (int child : tail.children) plan_.segments[child].parent = rest;
      head.children = {rest};
      std::vector<ScoringPlan::End> kept;
      for (const auto& end : head.ends) {
        if (end.row < limits_.passRows) kept.push_back(end);
        else tail.ends.push_back({end.chat, end.row - limits_.passRows});
      }
      head.ends = std::move(kept);
      head.end = cut;
      node = rest;
    }
    for (int child : std::vector<int>(plan_.segments[node].children)) split(child);
  }

  // Passes for the children of one segment, depth first: each pass takes at
  // most one segment with children (whose subtree follows right after it) and
  // fills up with childless ones.
  void schedule(const std::vector<int>& siblings) {
    std::deque<int> leaves, inner;
    for (int s : siblings) (plan_.segments[s].children.empty() ? leaves : inner).push_back(s);
    while (!leaves.empty() || !inner.empty()) {
      std::vector<int> pass;
      int rows = 0;
      int parent = -1;
      if (!inner.empty()) {
        parent = inner.front();
        inner.pop_front();
        pass.push_back(parent);
        rows += plan_.segments[parent].length();
      }
      while (!leaves.empty() &&
             (pass.empty() || rows + plan_.segments[leaves.front()].length() <= limits_.passRows)) {
        rows += plan_.segments[leaves.front()].length();
        pass.push_back(leaves.front());
        leaves.pop_front();
      }
      plan_.passes.push_back(std::move(pass));
      if (parent >= 0) schedule(plan_.segments[parent].children);
    }
  }

  const Prompts& prompts_;
  const PlanLimits limits_;
  ScoringPlan plan_;
};

}  // namespace

ScoringPlan planScoring(const std::vector<std::vector<std::int32_t>>& prompts,
                        const PlanLimits& limits) {
  return Planner(prompts, limits).run();
}

}  // namespace velto::model
