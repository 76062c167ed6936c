// The rules an upload meets on its way into the database, as the writer
// applies them to a batch: the replay check (the same body from the same
// address within the window is a duplicate) and the hold-back rule
// (hold_back.h) against the newest shown results of the model and version,
// including the rows of the same batch that came before, with held rows
// released once their model's figures make them plausible. Pure: the
// writer reads and writes the rows, these decide.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "hold_back.h"
#include "store.h"

// The hold-back rule looks at this many of the newest shown results of a
// model and version, so that one insert costs the same however popular its
// model is.
inline constexpr int kPeerLimit = 1000;
// Held rows of a model looked at again when its figures move, newest first.
inline constexpr int kRejudgeLimit = 100;

struct PeerScore {
  int64_t received_ms = 0;
  int64_t id = 0;
  double score = 0;
};

struct HeldRow {
  int64_t id = 0;
  int64_t received_ms = 0;
  // Cores, threads and score: what the rule reads; the CPU text, system,
  // compiler and memory: what a release changes in the figures.
  Submission submission;
};

// One model and version as the writer knows it, kept across batches and
// changed only by what the writer commits.
struct ModelPeers {
  std::vector<PeerScore> shown;   // the newest kPeerLimit shown, ascending by (received_ms, id)
  std::vector<double> ascending;  // the scores of `shown`, ascending
  std::vector<HeldRow> held;      // the newest kRejudgeLimit held, newest first
  bool more_held = false;         // the database holds older held rows than `held`
  HoldFigures figures;            // of `shown`, valid while figures_valid
  bool figures_valid = false;
  HoldFigures judged;  // what `held` was last judged against
  VersionCeiling judged_ceiling;
  bool judged_valid = false;
};

// `shown` as read from the database, in the order `ModelPeers::shown` keeps.
void set_shown(ModelPeers* model, std::vector<PeerScore> shown);
void add_shown(ModelPeers* model, const PeerScore& peer);
void add_held(ModelPeers* model, const HeldRow& row);
const HoldFigures& current_figures(ModelPeers* model);
// True when `held` ran short of rows the database still has.
bool held_needs_reload(const ModelPeers& model);
// The held rows the model's current figures and its version's ceiling make
// plausible, taken out of `held` and added to the peers; nothing when
// neither has moved since the last look.
std::vector<HeldRow> release_plausible(ModelPeers* model, const VersionCeiling& ceiling);

// The latest arrival of each (address, body) the batch has heard of: from
// the database, then from the batch's own stored rows; and what a replay
// of it is told: the stored result's id and its sealed removal token
// (digest.h), or, for one of the batch's own rows, its place in the batch
// (its id is chosen later).
struct Arrival {
  int64_t received_ms = 0;
  uint64_t id = 0;
  std::string sealed_token;
  int in_batch = -1;
};
struct ReplayBook {
  std::map<std::string, Arrival> latest;
};

// The book's key of one (address, body): the same text for an upload and
// for a stored row read back.
std::string replay_key(const std::string& address_hash, const std::string& body_digest);
std::string replay_key(const NewResult& result);
// The earlier arrival `result` replays within `window_ms`, or nullptr.
const Arrival* replay_of(const ReplayBook& book, const NewResult& result, int64_t window_ms);
void note_arrival(ReplayBook* book, const std::string& key, const Arrival& arrival);
