// Out of memory while preparing the workloads: catches a request of the wrong size or out of order (rings built by several threads included), a draw taken or a stream stretch handed out before a request that precedes it, and a wrong message, exit status or output, in-process and in the real program.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fatal.h"
#include "support/alloc_fail.h"
#include "support/run_binary.h"
#include "workload/inputs.h"
#include "workload/workspace.h"

namespace {

constexpr int64_t kWorkspaces = 2;

// Where the stream stands when a request fails: still at the seed (inside
// generate_inputs), just after the inputs, or just after ring 0.
enum class StreamAt { kSeed, kAfterInputs, kAfterFirstRing };

struct FailingRequest {
  int ordinal;  // 1 = the first request of generate_inputs
  std::size_t bytes;
  StreamAt stream;
};

// Every request of generate_inputs followed by create_workspaces with two
// workspaces, in order.
const FailingRequest kRequests[] = {
    {1, 4194304, StreamAt::kSeed},  // g_corpus
    {2, 1048576, StreamAt::kSeed},  // g_cipher_src
    {3, 256, StreamAt::kSeed},      // g_simd_src
    {4, 32768, StreamAt::kSeed},    // g_bodies_src
    {5, 4194304, StreamAt::kSeed},  // g_sort_src
    {6, kWorkspaces * 56, StreamAt::kAfterInputs},  // g_ws
    {7, 2000000, StreamAt::kAfterInputs},    // workspace 0: sieve
    {8, 262144, StreamAt::kAfterInputs},     // hash_table
    {9, 1048576, StreamAt::kAfterInputs},    // cipher_buf
    {10, 256, StreamAt::kAfterInputs},       // simd_state
    {11, 32768, StreamAt::kAfterInputs},     // bodies
    {12, 4194304, StreamAt::kAfterInputs},   // sort_keys
    {13, 16777216, StreamAt::kAfterInputs},  // chase_ring
    {14, 16777216, StreamAt::kAfterInputs},  // index array
    {15, 2000000, StreamAt::kAfterFirstRing},    // workspace 1: sieve
    {16, 262144, StreamAt::kAfterFirstRing},     // hash_table
    {17, 1048576, StreamAt::kAfterFirstRing},    // cipher_buf
    {18, 256, StreamAt::kAfterFirstRing},        // simd_state
    {19, 32768, StreamAt::kAfterFirstRing},      // bodies
    {20, 4194304, StreamAt::kAfterFirstRing},    // sort_keys
    {21, 16777216, StreamAt::kAfterFirstRing},   // chase_ring
    {22, 16777216, StreamAt::kAfterFirstRing},   // index array
};

// Seventeen workspaces get three ring builders, so their rings are built
// in batches of three: workspaces 0-2, 3-5, ... A batch makes all of its
// requests before any of its rings is built, in the one-by-one order.
constexpr int64_t kBatchedWorkspaces = 17;
constexpr int kInputRequests = 5;
constexpr int kRequestsPerWorkspace = 8;  // seven buffers, then the index array

// The number of request `slot` (1 = sieve, 8 = index array) of workspace
// `index`, counted from the first request of generate_inputs.
constexpr int request_number(int index, int slot) {
  return kInputRequests + 1 + kRequestsPerWorkspace * index + slot;
}

struct FailingBatchedRequest {
  int ordinal;
  std::size_t bytes;
  int rings_before;  // rings a one-by-one build has finished by then
};

const FailingBatchedRequest kBatchedRequests[] = {
    {kInputRequests + 1, kBatchedWorkspaces * 56, 0},  // g_ws
    {request_number(3, 1), 2000000, 3},   // the first request of the second batch
    {request_number(4, 7), 16777216, 4},  // the middle workspace's chase ring
    {request_number(4, 8), 16777216, 4},  // and its index array
    {request_number(5, 8), 16777216, 5},  // the last request of the second batch
    {request_number(16, 8), 16777216, 16},  // the last request of all
};

// An arbitrary value the generator never starts from, so a failure inside
// generate_inputs shows whether it reseeded before its requests.
constexpr uint64_t kStaleState = 0x0123456789abcdefULL;

void print_stream_state_at_exit() {
  std::fprintf(stderr, "stream at %016" PRIx64 "\n", rng_state);
}

// The whole of standard error, as an anchored pattern that matches only
// this text.
std::string expected_stderr(std::size_t bytes, uint64_t state) {
  char text[128];
  std::snprintf(text, sizeof text,
                "sarvolin: out of memory (%zu bytes)\nstream at %016" PRIx64 "\n", bytes, state);
  std::string pattern = "^";
  for (const char c : std::string(text)) {
    if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) pattern += '\\';
    pattern += c;
  }
  return pattern + "$";
}

class PreparationOutOfMemory : public testing::Test {
 protected:
  // The stream positions a failing request must leave untouched.
  static void SetUpTestSuite() {
    generate_inputs();
    after_inputs_ = rng_state;
    uint64_t* ring = static_cast<uint64_t*>(alloc_aligned(kRingBytes));
    build_chase_ring(ring);
    after_first_ring_ = rng_state;
    free_aligned(ring);
    release_inputs();
    rng_state = after_inputs_;
    for (uint64_t& after : after_rings_) {
      after = rng_state;
      for (uint64_t d = 0; d < kRingDraws; ++d) rng_next();
    }
  }

  static uint64_t state_at(StreamAt at) {
    switch (at) {
      case StreamAt::kSeed: return kSeed;
      case StreamAt::kAfterInputs: return after_inputs_;
      case StreamAt::kAfterFirstRing: return after_first_ring_;
    }
    return 0;
  }

  static uint64_t after_inputs_;
  static uint64_t after_first_ring_;
  // after_rings_[k]: the stream after k rings, drawn one by one.
  static uint64_t after_rings_[kBatchedWorkspaces];
};

uint64_t PreparationOutOfMemory::after_inputs_;
uint64_t PreparationOutOfMemory::after_first_ring_;
uint64_t PreparationOutOfMemory::after_rings_[kBatchedWorkspaces];

// The exit handler prints the stream state after the fatal message, so
// each case also shows that nothing was drawn before the failing request.
TEST_F(PreparationOutOfMemory, EachRequestFailsWithItsSizeAndStatusOne) {
  for (const FailingRequest& request : kRequests) {
    SCOPED_TRACE(testing::Message() << "request " << request.ordinal);
    EXPECT_EXIT(
        {
          std::atexit(print_stream_state_at_exit);
          g_ncores = kWorkspaces;
          rng_state = kStaleState;
          reset_allocation_failures();
          fail_allocation_number(request.ordinal);
          generate_inputs();
          create_workspaces();
        },
        testing::ExitedWithCode(1),
        expected_stderr(request.bytes, state_at(request.stream)));
  }
}

// With rings built side by side the requests keep their one-by-one order,
// and the stream stands where a one-by-one build would leave it: after the
// rings whose stretches were handed out, none of the failing request's.
TEST_F(PreparationOutOfMemory, BatchedRequestsFailInTheOneByOneOrder) {
  ASSERT_EQ(ring_builder_count(kBatchedWorkspaces), 3u);
  for (const FailingBatchedRequest& request : kBatchedRequests) {
    SCOPED_TRACE(testing::Message() << "request " << request.ordinal);
    EXPECT_EXIT(
        {
          std::atexit(print_stream_state_at_exit);
          g_ncores = kBatchedWorkspaces;
          reset_allocation_failures();
          fail_allocation_number(request.ordinal);
          generate_inputs();
          create_workspaces();
        },
        testing::ExitedWithCode(1),
        expected_stderr(request.bytes, after_rings_[request.rings_before]));
  }
}

// The real program under an address-space limit. The limits stay below
// what one workspace needs on top of the start-up size, so the run fails
// during preparation on any machine, whatever its processor count.
constexpr long kSearchGranule = 64 * 1024;
constexpr long kSearchCeiling = 1024L * 1024 * 1024;
constexpr long kMiB = 1024 * 1024;
// Headroom above the smallest start-up limit: just enough for the start,
// then into the shared sets, into workspace 0's buffers, and up to its
// index array. A full preparation needs more than 48 MiB above start-up.
constexpr long kHeadrooms[] = {1 * kMiB, 8 * kMiB, 20 * kMiB, 36 * kMiB};

bool starts_under(long limit) {
  RunOptions options;
  options.address_space_limit = limit;
  const RunOutput run = run_sarvolin({"-h"}, options);
  return run.exit_status == 0 && run.out.rfind("usage: ", 0) == 0;
}

// The smallest limit, to a granule, under which the program starts at all;
// 0 when it does not start even under the ceiling (a sanitizer build
// reserves terabytes of shadow memory).
long smallest_start_limit() {
  if (!starts_under(kSearchCeiling)) return 0;
  long failing = 0;
  long working = kSearchCeiling;
  while (working - failing > kSearchGranule) {
    const long middle = failing + (working - failing) / 2;
    (starts_under(middle) ? working : failing) = middle;
  }
  return working;
}

std::vector<std::size_t> valid_request_sizes() {
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  const std::size_t workspaces = online > 0 ? static_cast<std::size_t>(online) : 1;
  return {4194304, 1048576, 256, 32768, workspaces * sizeof(Workspace),
          2000000, 262144, 16777216};
}

bool ends_with(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

TEST(ProgramOutOfMemory, StopsDuringPreparationWithTheFailedSize) {
  const long start_limit = smallest_start_limit();
  if (start_limit == 0) GTEST_SKIP() << "the program does not start under an address-space limit";
  const std::vector<std::size_t> sizes = valid_request_sizes();
  for (const long headroom : kHeadrooms) {
    SCOPED_TRACE(testing::Message() << "limit " << start_limit + headroom);
    RunOptions options;
    options.address_space_limit = start_limit + headroom;
    const RunOutput run = run_sarvolin({}, options);
    EXPECT_EQ(run.exit_status, 1) << run.err;
    EXPECT_TRUE(ends_with(run.out, "\n  preparing workloads...")) << run.out;
    EXPECT_EQ(run.out.find(" done"), std::string::npos) << run.out;
    std::size_t bytes = 0;
    char line_end = 0;
    ASSERT_EQ(std::sscanf(run.err.c_str(), "sarvolin: out of memory (%zu bytes)%c", &bytes,
                          &line_end), 2)
        << run.err;
    EXPECT_EQ(line_end, '\n');
    EXPECT_EQ(run.err, "sarvolin: out of memory (" + std::to_string(bytes) + " bytes)\n");
    EXPECT_NE(std::find(sizes.begin(), sizes.end(), bytes), sizes.end()) << bytes;
  }
}

}  // namespace
