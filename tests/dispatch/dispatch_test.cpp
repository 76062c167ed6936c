// dispatch: one job per Workspace, job 0 on the calling thread, a failed
// thread creation run in place, only created threads joined, the wrapping
// sum, and the out-of-memory sizes of its two arrays.

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <set>
#include <vector>

#include "fatal.h"
#include "measure/dispatch.h"
#include "support/alloc_fail.h"

// Thread creation fails for the creation attempts whose ordinal (0-based,
// counted from the start of each test) is in g_refuse; every join is
// recorded.
namespace {
// Ordinal k belongs to job k + 1, because job 0 asks for no thread: {0, 2} refuses jobs 1 and 3.
std::set<int> g_refuse;
bool g_refuse_all = false;
// Counts refused attempts as well as successful ones.
int g_create_attempts = 0;
// Handles in creation order, compared as a whole with g_joined. Neither list has a lock, so
// creations and joins must come from one thread at a time.
std::vector<pthread_t> g_created;
std::vector<pthread_t> g_joined;
}  // namespace

// The __real_ and __wrap_ names follow the linker's --wrap convention: calls to pthread_create
// land in the wrapper, and the __real_ name reaches the library. Without that link option nothing
// is refused or recorded.
extern "C" int __real_pthread_create(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
extern "C" int __wrap_pthread_create(pthread_t* thread, const pthread_attr_t* attr,
                                     void* (*start)(void*), void* arg) {
  const int attempt = g_create_attempts++;
  // pthread functions return their error instead of setting errno. The handle stays unwritten
  // here, so a caller must not join it.
  if (g_refuse_all || g_refuse.count(attempt)) return EAGAIN;
  const int result = __real_pthread_create(thread, attr, start, arg);
  if (result == 0) g_created.push_back(*thread);
  return result;
}

extern "C" int __real_pthread_join(pthread_t, void**);
extern "C" int __wrap_pthread_join(pthread_t thread, void** value) {
  g_joined.push_back(thread);
  return __real_pthread_join(thread, value);
}

namespace {

constexpr int kJobs = 5;
// The jobs of these tests use only the addresses of these elements, to find out which job they
// are.
Workspace g_fake_workspaces[kJobs];

// Where and in what order each job ran; every job writes only its own slot.
struct Sighting {
  pthread_t thread;
  int order;
  uint64_t iterations;
};
Sighting g_sightings[kJobs];
// Atomic because jobs on different threads draw their ranks at the same time; each start gets a
// different one.
std::atomic<int> g_next_order{0};

// The subtraction has a meaning only for a workspace inside the array g_ws points to, which SetUp
// makes the fake one.
int job_index(Workspace* ws) { return static_cast<int>(ws - g_ws); }

uint64_t recording_job(uint64_t iterations, Workspace* ws) {
  const int i = job_index(ws);
  g_sightings[i] = {pthread_self(), g_next_order++, iterations};
  // A different value per job makes a lost job visible in the sum: five jobs give 510, and without
  // job 2 it would be 408.
  return 100 + static_cast<uint64_t>(i);
}

class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ws_ = g_ws;
    saved_ncores_ = g_ncores;
    g_ws = g_fake_workspaces;
    g_ncores = kJobs;
    g_refuse.clear();
    g_refuse_all = false;
    g_create_attempts = 0;
    g_created.clear();
    g_joined.clear();
    g_next_order = 0;
    for (Sighting& s : g_sightings) s = {};
    reset_allocation_failures();
  }
  void TearDown() override {
    g_ws = saved_ws_;
    g_ncores = saved_ncores_;
  }
  Workspace* saved_ws_ = nullptr;
  int64_t saved_ncores_ = 0;
};

}  // namespace

TEST_F(DispatchTest, OneThreadRunsJobZeroHereWithoutHandles) {
  EXPECT_EQ(dispatch(recording_job, 3, 1), 100u);
  EXPECT_EQ(g_create_attempts, 0);
  EXPECT_EQ(allocations_seen(), 1) << "only the job array; no handle array for one thread";
  EXPECT_TRUE(pthread_equal(g_sightings[0].thread, pthread_self()));
  EXPECT_EQ(g_sightings[0].iterations, 3u);
}

TEST_F(DispatchTest, EveryJobGetsItsOwnWorkspaceAndTheSameCount) {
  const uint64_t sum = dispatch(recording_job, 42, kJobs);
  EXPECT_EQ(sum, 100u + 101 + 102 + 103 + 104);
  EXPECT_EQ(g_create_attempts, kJobs - 1);
  EXPECT_TRUE(pthread_equal(g_sightings[0].thread, pthread_self())) << "job 0 runs on the caller";
  for (int i = 0; i < kJobs; ++i) {
    EXPECT_EQ(g_sightings[i].iterations, 42u) << "job " << i;
    if (i > 0) {
      // Compared with the caller only, not with each other: the threads are already joined, and
      // the system may give a finished thread's id to a later one.
      EXPECT_FALSE(pthread_equal(g_sightings[i].thread, pthread_self())) << "job " << i;
    }
  }
  EXPECT_EQ(g_joined, g_created) << "every created thread joined, in creation order";
  EXPECT_EQ(allocations_seen(), 2);
}

TEST_F(DispatchTest, WhenNoThreadCanBeCreatedJobsRunHereInOrderThenJobZero) {
  const uint64_t all_threads = dispatch(recording_job, 7, kJobs);
  // Clears the ranks, handles and counters of the threaded run, so that the checks below see the
  // second run alone.
  SetUp();
  // Must follow SetUp, which turns refusal off.
  g_refuse_all = true;
  EXPECT_EQ(dispatch(recording_job, 7, kJobs), all_threads);
  // Indexed by job, holding ranks: job 0 has rank 4 because it starts last.
  const int expected_order[kJobs] = {4, 0, 1, 2, 3};  // jobs 1..4, then 0
  for (int i = 0; i < kJobs; ++i) {
    EXPECT_EQ(g_sightings[i].order, expected_order[i]) << "job " << i;
    EXPECT_TRUE(pthread_equal(g_sightings[i].thread, pthread_self())) << "job " << i;
  }
  EXPECT_TRUE(g_joined.empty()) << "nothing was created, so nothing is joined";
}

TEST_F(DispatchTest, LaterJobsStillGetThreadsAfterAFailedCreation) {
  g_refuse = {0, 2};  // jobs 1 and 3 run in place
  const uint64_t sum = dispatch(recording_job, 7, kJobs);
  EXPECT_EQ(sum, 100u + 101 + 102 + 103 + 104);
  EXPECT_TRUE(pthread_equal(g_sightings[1].thread, pthread_self()));
  EXPECT_TRUE(pthread_equal(g_sightings[3].thread, pthread_self()));
  EXPECT_FALSE(pthread_equal(g_sightings[2].thread, pthread_self()));
  EXPECT_FALSE(pthread_equal(g_sightings[4].thread, pthread_self()));
  ASSERT_EQ(g_created.size(), 2u);
  EXPECT_EQ(g_joined, g_created) << "only the two created threads are joined";
  // Both jobs run on the calling thread, so their ranks do not depend on scheduling; those of jobs
  // 2 and 4 do.
  EXPECT_GT(g_sightings[0].order, g_sightings[3].order)
      << "job 0 starts only after the last creation attempt";
}

uint64_t huge_checksum_job(uint64_t, Workspace* ws) {
  // With an odd number of jobs one top bit survives the wrap, and the low digits still show that
  // each index was added.
  return 0x8000000000000000u + static_cast<uint64_t>(job_index(ws));
}

TEST_F(DispatchTest, TheSumWrapsModulo2To64) {
  // 5 x 2^63 + (0 + 1 + 2 + 3 + 4) wraps to 2^63 + 10.
  EXPECT_EQ(dispatch(huge_checksum_job, 1, kJobs), 0x800000000000000au);
}

// Runs inside EXPECT_EXIT, in a child process, so neither the armed failure nor the exit reaches
// the other tests. If dispatch returned, the death test would fail.
void dispatch_with_failed_request(std::size_t bytes) {
  fail_next_allocation_of(bytes);
  dispatch(recording_job, 1, kJobs);
}

TEST_F(DispatchTest, OutOfMemoryNamesTheJobArraySize) {
  // One 32-byte entry per job, job 0 included: 5 x 32 = 160.
  EXPECT_EXIT(dispatch_with_failed_request(kJobs * 32), ::testing::ExitedWithCode(kExitFailure),
              "^sarvolin: out of memory \\(160 bytes\\)\n$");
}

TEST_F(DispatchTest, OutOfMemoryNamesTheHandleArraySize) {
  // One 8-byte handle per thread to create, so job 0 has none: 4 x 8 = 32.
  EXPECT_EXIT(dispatch_with_failed_request((kJobs - 1) * 8),
              ::testing::ExitedWithCode(kExitFailure), "^sarvolin: out of memory \\(32 bytes\\)\n$");
}
