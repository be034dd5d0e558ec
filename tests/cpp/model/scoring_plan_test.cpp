// The arrangement of a scoring call's passes: every prompt's tokens are
// computed exactly once along its path of segments, shared beginnings once,
// parents before children, passes within their rows.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "model/scoring_plan.h"

namespace velto::model {
namespace {

using Prompts = std::vector<std::vector<std::int32_t>>;

std::vector<std::int32_t> run(int first, int count) {
  std::vector<std::int32_t> ids;
  for (int i = 0; i < count; ++i) ids.push_back(first + i);
  return ids;
}

std::vector<std::int32_t> join(std::vector<std::int32_t> a, const std::vector<std::int32_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Checks what every plan must satisfy and returns the rows it computes.
int checkPlan(const Prompts& prompts, const ScoringPlan& plan, const PlanLimits& limits) {
  std::vector<int> passOf(plan.segments.size(), -1);
  int rows = 0;
  for (std::size_t p = 0; p < plan.passes.size(); ++p) {
    int passRows = 0;
    for (int s : plan.passes[p]) {
      EXPECT_EQ(passOf[s], -1) << "segment " << s << " in two passes";
      passOf[s] = static_cast<int>(p);
      passRows += plan.segments[s].length();
    }
    EXPECT_LE(passRows, limits.passRows) << "pass " << p;
    rows += passRows;
  }
  std::map<int, int> ends;  // chat -> times it ends
  for (std::size_t s = 0; s < plan.segments.size(); ++s) {
    const auto& segment = plan.segments[s];
    EXPECT_GE(passOf[s], 0) << "segment " << s << " in no pass";
    EXPECT_GT(segment.length(), 0);
    if (segment.parent >= 0) {
      const auto& parent = plan.segments[segment.parent];
      EXPECT_LT(passOf[segment.parent], passOf[s]) << "segment " << s << " before its parent";
      EXPECT_EQ(segment.begin, parent.end);
      // The segment's prompt agrees with its parent's on the parent's rows.
      const auto& mine = prompts[segment.prompt];
      const auto& theirs = prompts[parent.prompt];
      EXPECT_TRUE(std::equal(mine.begin() + parent.begin, mine.begin() + parent.end,
                             theirs.begin() + parent.begin));
    } else {
      EXPECT_EQ(segment.begin, 0);
    }
    for (const auto& end : segment.ends) {
      ++ends[end.chat];
      EXPECT_EQ(segment.begin + end.row + 1, static_cast<int>(prompts[end.chat].size()));
      // The chat's tokens are those along the path to this segment.
      for (int at = static_cast<int>(s); at >= 0; at = plan.segments[at].parent) {
        const auto& on = plan.segments[at];
        const auto& chat = prompts[end.chat];
        const auto& via = prompts[on.prompt];
        const int stop = std::min<int>(on.end, static_cast<int>(chat.size()));
        EXPECT_TRUE(std::equal(chat.begin() + on.begin, chat.begin() + stop, via.begin() + on.begin))
            << "chat " << end.chat << " differs on segment " << at;
      }
    }
  }
  for (std::size_t c = 0; c < prompts.size(); ++c) EXPECT_EQ(ends[static_cast<int>(c)], 1) << "chat " << c;
  return rows;
}

TEST(ScoringPlan, ComputesSharedBeginningsOnce) {
  const auto system = run(1000, 1000);
  Prompts shared;
  for (int i = 0; i < 32; ++i) shared.push_back(join(system, run(5000 + 100 * i, 40)));
  Prompts unrelated;
  for (int i = 0; i < 32; ++i) unrelated.push_back(join({7, 8, 9}, run(10000 + 200 * i, 97)));
  Prompts twoSystems;  // two groups under a short common opening
  for (int i = 0; i < 6; ++i)
    twoSystems.push_back(join(join({7, 8, 9}, run(i % 2 ? 20000 : 30000, 300)), run(100 * i, 20)));
  Prompts nested = {run(1, 100), run(1, 300), run(1, 50), join(run(1, 100), run(900, 80)),
                    run(1, 300), {5}, {5}, run(1, 2)};
  Prompts longOnes = {run(1, 5000), join(run(1, 4100), run(90000, 30)), run(1, 2048),
                      run(1, 2049)};
  struct Case {
    const char* name;
    const Prompts& prompts;
    int rows;  // computed in all
  };
  // Beginnings shorter than minShared are computed with each prompt: the
  // 3-token opening, and in `nested` the two tokens of run(1, 2) (shared with
  // everything else under 1) and in `longOnes` the one token past 2048.
  for (const Case& c : {Case{"a common system prompt", shared, 1000 + 32 * 40},
                        Case{"unrelated chats", unrelated, 32 * 100},
                        Case{"two system prompts", twoSystems, 2 * 303 + 6 * 20},
                        Case{"prefixes of one another", nested, 2 + 300 + 80 + 1},
                        Case{"longer than a pass", longOnes, 1 + 5000 + 30}}) {
    SCOPED_TRACE(c.name);
    const PlanLimits limits;
    const auto plan = planScoring(c.prompts, limits);
    EXPECT_EQ(checkPlan(c.prompts, plan, limits), c.rows);
  }
}

TEST(ScoringPlan, PacksShortChatsAndKeepsFewPrefixesAlive) {
  // 40 unrelated chats of 100 rows: two passes of 20.
  Prompts chats;
  for (int i = 0; i < 40; ++i) chats.push_back(run(1000 * (i + 1), 100));
  auto plan = planScoring(chats, PlanLimits{2048, 32});
  ASSERT_EQ(plan.passes.size(), 2u);
  EXPECT_EQ(plan.passes[0].size(), 20u);
  // Three groups, each under its own long system prompt: each group's prefix
  // is no longer needed once its chats have run, before the next group starts.
  Prompts groups;
  for (int g = 0; g < 3; ++g)
    for (int i = 0; i < 4; ++i) groups.push_back(join(run(100000 * (g + 1), 500), run(50 * i, 10)));
  plan = planScoring(groups);
  checkPlan(groups, plan, PlanLimits{});
  std::set<int> alive;
  std::vector<int> pending(plan.segments.size(), 0);
  for (const auto& s : plan.segments)
    if (s.parent >= 0) ++pending[s.parent];
  std::size_t most = 0;
  for (const auto& pass : plan.passes) {
    for (int s : pass)
      if (!plan.segments[s].children.empty()) alive.insert(s);
    most = std::max(most, alive.size());
    for (int s : pass)
      if (plan.segments[s].parent >= 0 && --pending[plan.segments[s].parent] == 0)
        alive.erase(plan.segments[s].parent);
  }
  EXPECT_EQ(most, 1u);
}

TEST(ScoringPlan, LimitsAreHonoured) {
  Prompts prompts;
  for (int i = 0; i < 9; ++i) prompts.push_back(join(run(1, 10 * i + 1), run(500 + i, 30)));
  for (const PlanLimits& limits : {PlanLimits{64, 1}, PlanLimits{2048, 32}, PlanLimits{31, 4}}) {
    SCOPED_TRACE(std::to_string(limits.passRows) + " rows, " + std::to_string(limits.minShared));
    checkPlan(prompts, planScoring(prompts, limits), limits);
  }
  EXPECT_THROW(planScoring({{1, 2}, {}}), std::invalid_argument);
  EXPECT_THROW(planScoring({{1}}, PlanLimits{0, 32}), std::invalid_argument);
  EXPECT_TRUE(planScoring({}).passes.empty());
}

}  // namespace
}  // namespace velto::model
