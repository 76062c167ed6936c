#include "upload_rules.h"

#include <algorithm>
#include <tuple>
#include <utility>

namespace {

bool earlier(const PeerScore& a, const PeerScore& b) {
  return std::tie(a.received_ms, a.id) < std::tie(b.received_ms, b.id);
}

}  // namespace

void set_shown(ModelPeers* m, std::vector<PeerScore> shown) {
  m->shown = std::move(shown);
  m->ascending.clear();
  for (const PeerScore& p : m->shown) m->ascending.push_back(p.score);
  std::sort(m->ascending.begin(), m->ascending.end());
  m->figures_valid = false;
}

// The scores are kept sorted beside the rows, so that the figures after each
// new row cost a walk over half of them, not a selection over a copy.
void add_shown(ModelPeers* m, const PeerScore& peer) {
  // New rows are almost always the newest: the common case appends.
  if (m->shown.empty() || !earlier(peer, m->shown.back()))
    m->shown.push_back(peer);
  else
    m->shown.insert(std::upper_bound(m->shown.begin(), m->shown.end(), peer, earlier), peer);
  m->ascending.insert(std::upper_bound(m->ascending.begin(), m->ascending.end(), peer.score),
                      peer.score);
  if (m->shown.size() > static_cast<std::size_t>(kPeerLimit)) {
    const double oldest = m->shown.front().score;
    m->shown.erase(m->shown.begin());
    m->ascending.erase(std::lower_bound(m->ascending.begin(), m->ascending.end(), oldest));
  }
  m->figures_valid = false;
}

void add_held(ModelPeers* m, const HeldRow& row) {
  const auto later = [&row](const HeldRow& h) { return h.received_ms <= row.received_ms; };
  m->held.insert(std::find_if(m->held.begin(), m->held.end(), later), row);
  if (m->held.size() > static_cast<std::size_t>(kRejudgeLimit)) {
    m->held.pop_back();
    m->more_held = true;
  }
}

const HoldFigures& current_figures(ModelPeers* m) {
  if (!m->figures_valid) {
    m->figures = hold_figures_of_sorted(m->ascending);
    m->figures_valid = true;
  }
  return m->figures;
}

bool held_needs_reload(const ModelPeers& m) {
  return m.more_held && m.held.size() < static_cast<std::size_t>(kRejudgeLimit);
}

std::vector<HeldRow> release_plausible(ModelPeers* m, const VersionCeiling& ceiling) {
  const HoldFigures figures = current_figures(m);
  std::vector<HeldRow> released;
  if (m->judged_valid && m->judged == figures && m->judged_ceiling == ceiling) return released;
  m->judged = figures;
  m->judged_ceiling = ceiling;
  m->judged_valid = true;
  std::vector<HeldRow> still_held;
  std::vector<PeerScore> joining;
  for (const HeldRow& row : m->held) {
    if (held_by(row.submission, figures, ceiling)) {
      still_held.push_back(row);
      continue;
    }
    released.push_back(row);
    joining.push_back({row.received_ms, row.id, row.submission.score});
  }
  m->held = std::move(still_held);
  // Released rows join the peers at their own place in time; the figures
  // move with them, and the next look judges the rest against those.
  for (const PeerScore& p : joining) add_shown(m, p);
  return released;
}

std::string replay_key(const std::string& address_hash, const std::string& body_digest) {
  return address_hash + "\n" + body_digest;
}

std::string replay_key(const NewResult& r) { return replay_key(r.address_hash, r.body_digest); }

const Arrival* replay_of(const ReplayBook& book, const NewResult& r, int64_t window_ms) {
  const auto found = book.latest.find(replay_key(r));
  if (found == book.latest.end() || found->second.received_ms < r.received_ms - window_ms)
    return nullptr;
  return &found->second;
}

void note_arrival(ReplayBook* book, const std::string& key, const Arrival& arrival) {
  auto [it, added] = book->latest.emplace(key, arrival);
  if (!added && arrival.received_ms >= it->second.received_ms) it->second = arrival;
}
