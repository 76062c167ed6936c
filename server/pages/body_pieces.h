// An answer's body made piece by piece, for an answer too large to hold
// whole (an export of every result of a model): the server asks for the
// next piece only once the last one has been written to the client, so a
// connection holds one piece at a time however large the answer, and a
// slow reader slows only its own answer.
//
// Pieces are made on the server's handler threads, one at a time for one
// body (never two at once), each call maybe on another thread; the state
// is freed when the body ends, when the client goes, or when the answer
// is dropped (a HEAD request).
#pragma once

#include <memory>
#include <string>

enum class PieceStep {
  more,    // a piece was appended; ask again once it is sent
  last,    // the body ends with what was appended (maybe nothing)
  failed,  // the body cannot be finished: the answer is cut where it stands
};

// A piece is a few tens of KiB: big enough that its framing and the
// round trip through the handlers cost little, small enough that many
// connections streaming at once stay within a bounded memory.
inline constexpr std::size_t kPieceBytes = 64 * 1024;

struct BodyPieces {
  // Appends the next piece to `out`. nullptr: no body in pieces.
  PieceStep (*next)(void* state, std::string* out) = nullptr;
  std::shared_ptr<void> state;
};

// Pieces made by `Next` from a state of its own type.
template <typename State, PieceStep (*Next)(State*, std::string*)>
BodyPieces body_pieces(std::unique_ptr<State> state) {
  BodyPieces pieces;
  pieces.next = [](void* s, std::string* out) { return Next(static_cast<State*>(s), out); };
  pieces.state = std::shared_ptr<State>(std::move(state));
  return pieces;
}

// The whole body, for a caller that wants it in one string (a test):
// every piece in turn; false when one failed.
inline bool drain_pieces(const BodyPieces& pieces, std::string* out) {
  for (;;) {
    switch (pieces.next(pieces.state.get(), out)) {
      case PieceStep::more: break;
      case PieceStep::last: return true;
      case PieceStep::failed: return false;
    }
  }
}
