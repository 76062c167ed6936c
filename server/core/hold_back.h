// The hold-back rule for results that are possible but implausible for their
// model and version: judged against earlier accepted scores of the same
// model key and version. Pure, so that the stores and the tests share it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "submission.h"

struct HoldVerdict {
  bool held = false;
  std::string reason;  // a sentence a person reads on the result page
};

// What the rule reads from a model's peers: computed once, then any number
// of results are judged against it.
struct HoldFigures {
  std::size_t peers = 0;
  bool judges = false;  // enough peers, and a spread above zero
  double median = 0;
  double spread = 0;
  bool operator==(const HoldFigures&) const = default;
};

// A version is established once this many of its models have this many
// counted results each: enough for the plausibility ceiling below to
// judge, and what the leaderboard needs before it shows the version by
// default, so that one upload naming a new version can do neither.
inline constexpr std::size_t kEstablishedResults = 10;
inline constexpr std::size_t kEstablishedModels = 3;

// What the plausibility rule reads from one version's counted results: the
// highest per-thread median (score / threads) among the models with at
// least as many results as the model rule needs. It judges once that many
// models give one, so that a site of a single model does not call every
// other machine implausible.
struct VersionCeiling {
  std::size_t models = 0;  // models that gave a per-thread median
  double per_thread = 0;   // the highest of those medians
  bool judges = false;
  std::string version;  // whose results gave it
  bool operator==(const VersionCeiling&) const = default;
};

// The counted results of one model of a version with one thread count, as
// the store's figures keep them (score_figures.h: kind model_threads): all of a
// group share their threads, so its median per thread is its median over
// them. A model gives a per-thread median for each thread count it has
// enough results of.
// A model's results of one thread count give a median once they are this many.
inline constexpr int64_t kCeilingMinResults = 10;
struct ThreadGroupMedian {
  std::string version;
  std::string model_key;
  int64_t threads = 0;
  double median = 0;
  int64_t counted = 0;
};

// Each version's ceiling over `groups`; a version absent from them has none.
std::map<std::string, VersionCeiling> version_ceilings(
    const std::vector<ThreadGroupMedian>& groups);
// The ceiling a result of `version` is judged against: the version's own
// when it judges, or else that of the newest version whose ceiling judges
// (version_order.h), so that a version nobody has used yet, made up or
// just released, is not a way around the rule. The empty ceiling (which
// judges nothing) when no version has one.
const VersionCeiling& ceiling_for(const std::map<std::string, VersionCeiling>& ceilings,
                                  const std::string& version);

// `peers` are the scores of other results of the same model key and
// version (held ones excluded).
HoldFigures hold_figures(const std::vector<double>& peers);
// The same figures from the peers' scores in ascending order, in one walk
// over half of them and without a copy: what a writer keeping its peers
// sorted pays per judgement.
HoldFigures hold_figures_of_sorted(const std::vector<double>& ascending);
// The rule's decision alone, without the reason's text: what looking at
// held rows again needs.
bool held_by(const Submission& s, const HoldFigures& figures, const VersionCeiling& ceiling);
HoldVerdict judge_against(const Submission& s, const HoldFigures& figures,
                          const VersionCeiling& ceiling);
HoldVerdict judge_result(const Submission& s, const std::vector<double>& peers,
                         const VersionCeiling& ceiling = {});
