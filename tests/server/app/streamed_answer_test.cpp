// Exports streamed by the real server: a model's CSV of many thousand
// results comes in pieces, as chunks to an HTTP/1.1 client and to the
// close for HTTP/1.0, byte for byte what the page makes whole, with no row
// lost or repeated where the pieces meet (ties in the sort key included);
// HEAD gets the head alone; a piece is made only once the last was
// written, so a result stored while the reader stalls is in the rest;
// clients that go mid-answer leave the server well; and each answer has
// one request log line with all the bytes it sent.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "cpu_model.h"
#include "escape.h"
#include "html.h"
#include "id_text.h"
#include "live_server.h"
#include "support/run_binary.h"
#include "support/sample_host.h"
#include "seed.h"
#include "test_result.h"
#include "views.h"

namespace {

// Rows of long texts (a few hundred bytes each), so that an export is
// larger than the kernel's socket buffers (4 MiB for the sender at most on
// loopback here) with few rows: most of it is made after a stall.
constexpr uint64_t kRows = 16000;
constexpr const char* kCpu = "Stream Chip @ 2.00GHz";
constexpr std::size_t kLongText = 200;
constexpr int kReadLimitMs = 20000;
// A reader's own buffer, set so that the kernel does not grow it to take
// the whole answer while the reader stalls; large enough that the window
// it offers does not slow the transfer to the pace of delayed ACKs.
constexpr int kReaderBuffer = 256 * 1024;

HostInfo stream_host() {
  return sample_host_info(kCpu, "Debian GNU/Linux 12", "g++ 12.2.0", 4, 4, 16000);
}

// The version the benchmark's own uploads carry, which the rows share so
// that an upload joins their group.
std::string upload_version() {
  return json_text(body_of(upload_request(stream_host(), 1500, 3600000)), "sarvolin_version");
}

// Rows whose threads and memory take a few values only, so that a piece
// often ends inside a run of equal keys.
std::vector<StoredResult> stream_rows(const std::string& version) {
  std::vector<StoredResult> rows;
  for (uint64_t i = 0; i < kRows; ++i) {
    StoredResult r;
    r.id = 1 + i;
    r.submission.cpu = kCpu;
    r.submission.cpu_cores = 4;
    r.submission.cpu_threads = 1 + static_cast<int64_t>(i % 7);
    r.submission.memory_mb = 8000 * (1 + static_cast<int64_t>(i % 5));
    r.submission.operating_system =
        std::string(i % 3 == 0 ? "Debian GNU/Linux 12 " : "Arch Linux ") +
        std::string(kLongText, static_cast<char>('a' + i % 26));
    r.submission.compiler = "g++ 12.2.0 " + std::string(kLongText, 'g');
    r.submission.sarvolin_version = version;
    r.submission.score = 1000 + static_cast<double>((i * 7919) % 10007) / 10;
    r.submission.duration_ms = 60000 + static_cast<int64_t>(i);
    r.model_key = model_key(kCpu);
    r.received_ms = kTestStartMs + static_cast<int64_t>(i / 3) * 1000;
    rows.push_back(std::move(r));
  }
  return rows;
}

// Reads until the close, or until `stop` bytes have come (0: no stop).
bool read_on(int fd, std::string* into, std::size_t stop = 0) {
  char buffer[65536];
  pollfd entry = {fd, POLLIN, 0};
  while (stop == 0 || into->size() < stop) {
    if (poll(&entry, 1, kReadLimitMs) != 1) return false;
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0) return false;
    if (n == 0) return stop == 0;
    into->append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

int open_request(int port, const std::string& request, int receive_buffer = 0) {
  const int connected = connect_from(port, "127.0.0.1");
  if (connected < 0) return -1;
  if (receive_buffer > 0)
    setsockopt(connected, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  if (write(connected, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
    close(connected);
    return -1;
  }
  return connected;
}

// The most a TCP sender's buffer grows to (the last of tcp_wmem).
std::size_t sender_buffer_limit() {
  const std::string text = file_text("/proc/sys/net/ipv4/tcp_wmem");
  const std::size_t last = text.find_last_of(" \t", text.find_last_not_of(" \t\n"));
  return last == std::string::npos ? 0 : std::stoul(text.substr(last + 1));
}

std::string head_of(const std::string& answer) { return answer.substr(0, answer.find("\r\n\r\n") + 4); }

// A model's export as the rows say it should read, in the order of
// `sort` (score, received, threads, memory), then by id, reversed when
// `descending`: written here apart from the pages' own export.
std::string expected_csv(std::vector<StoredResult> rows, const std::string& sort, bool descending) {
  const auto key = [&](const StoredResult& r) {
    const double k = sort == "received"  ? static_cast<double>(r.received_ms)
                     : sort == "threads" ? static_cast<double>(r.submission.cpu_threads)
                     : sort == "memory"  ? static_cast<double>(r.submission.memory_mb)
                                         : r.submission.score;
    return std::make_pair(k, static_cast<int64_t>(r.id));
  };
  std::sort(rows.begin(), rows.end(), [&](const StoredResult& a, const StoredResult& b) {
    return descending ? key(b) < key(a) : key(a) < key(b);
  });
  std::string csv =
      "id,cpu,model_key,cpu_cores,cpu_threads,memory_mb,operating_system,compiler,"
      "sarvolin_version,score,duration_ms,received_ms\r\n";
  for (const StoredResult& r : rows) {
    const Submission& s = r.submission;
    csv += id_text(r.id) + "," + csv_cell(s.cpu) + "," + csv_cell(r.model_key) + "," +
           std::to_string(s.cpu_cores) + "," + std::to_string(s.cpu_threads) + "," +
           std::to_string(s.memory_mb) + "," + csv_cell(s.operating_system) + "," +
           csv_cell(s.compiler) + "," + csv_cell(s.sarvolin_version) + "," +
           format_score(s.score) + "," + std::to_string(s.duration_ms) + "," +
           std::to_string(r.received_ms) + "\r\n";
  }
  return csv;
}

class StreamedAnswer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    version_ = new std::string(upload_version());
    database_ = new std::string(fresh_sqlite());
    {
      std::string error;
      OpenStore db = open_store(*database_, &error);
      ASSERT_NE(db.store, nullptr) << error;
      db.ops->close(db.store);
      const std::vector<StoredResult> rows = stream_rows(*version_);
      ASSERT_TRUE(insert_results(*database_, rows, &error)) << error;
    }
  }
  static void TearDownTestSuite() {
    delete database_;
    delete version_;
  }

  static std::string model_path(const std::string& query) {
    return "/cpus/" + url_component(model_key(kCpu)) + "?version=" + *version_ + "&" + query;
  }

  static std::string* version_;
  static std::string* database_;
};

std::string* StreamedAnswer::version_ = nullptr;
std::string* StreamedAnswer::database_ = nullptr;

TEST_F(StreamedAnswer, ExportsComeInPiecesWithNothingLostOrRepeated) {
  const std::string log = *database_ + ".requests";
  LiveServer server(*database_, ServerRun{{"--request-log", log}, true});
  ASSERT_TRUE(server.started()) << server.start_output;
  const std::vector<StoredResult> rows = stream_rows(*version_);
  const struct Case {
    const char* method;
    const char* http;
    std::string path;
    std::string expected;  // the body the page makes whole
  } cases[] = {
      {"GET", "HTTP/1.1", model_path("format=csv"), expected_csv(rows, "score", true)},
      {"GET", "HTTP/1.1", model_path("format=csv&sort=threads&order=asc"),
       expected_csv(rows, "threads", false)},
      {"GET", "HTTP/1.1", model_path("format=csv&sort=memory&order=desc"),
       expected_csv(rows, "memory", true)},
      {"GET", "HTTP/1.0", model_path("format=csv&sort=received"),
       expected_csv(rows, "received", true)},
      {"HEAD", "HTTP/1.1", model_path("format=csv"), ""},
  };
  std::vector<std::size_t> sizes;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.http);
    const std::string request = std::string(c.method) + " " + c.path + " " + c.http +
                                "\r\nHost: localhost\r\nConnection: close\r\n\r\n";
    const int fd = open_request(server.port, request);
    ASSERT_GE(fd, 0);
    std::string answer;
    ASSERT_TRUE(read_on(fd, &answer));
    close(fd);
    sizes.push_back(answer.size());
    const std::string head = head_of(answer);
    ASSERT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
    EXPECT_NE(head.find("\r\nContent-Type: text/csv; charset=utf-8\r\n"), std::string::npos);
    EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
    const bool chunked = std::string(c.http) == "HTTP/1.1";
    EXPECT_EQ(head.find("\r\nTransfer-Encoding: chunked\r\n") != std::string::npos, chunked);
    const std::string rest = answer.substr(head.size());
    if (std::string(c.method) == "HEAD") {
      EXPECT_EQ(rest, "");
      continue;
    }
    std::string body = rest;
    if (chunked) {
      body.clear();
      ASSERT_TRUE(unchunk(rest, &body));
    }
    EXPECT_GT(c.expected.size(), 0u);
    EXPECT_TRUE(body == c.expected) << body.size() << " bytes, not " << c.expected.size();
  }
  EXPECT_EQ(server.stop(), 0);
  // One request log line each, once the answer has ended, with all of its
  // bytes.
  const std::vector<std::string> lines = split_lines(file_text(log));
  ASSERT_EQ(lines.size(), sizes.size()) << file_text(log);
  for (std::size_t i = 0; i < lines.size(); ++i)
    EXPECT_NE(lines[i].find(" status=200 "), std::string::npos) << lines[i];
  for (std::size_t i = 0; i < lines.size(); ++i)
    EXPECT_NE(lines[i].find(" bytes=" + std::to_string(sizes[i]) + " "), std::string::npos)
        << lines[i];
}

TEST_F(StreamedAnswer, APieceIsMadeOnlyOnceTheLastWasWritten) {
  LiveServer server(*database_, ServerRun{{}, true});
  ASSERT_TRUE(server.started()) << server.start_output;
  // Oldest first: a result stored now comes last.
  const int fd = open_request(server.port,
                              "GET " + model_path("format=csv&sort=received&order=asc") +
                                  " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n",
                              kReaderBuffer);
  ASSERT_GE(fd, 0);
  std::string answer;
  ASSERT_TRUE(read_on(fd, &answer, 1));
  // The reader stalls; meanwhile a result of the model is stored, and a
  // page read brings it into the pages' summary.
  const Answer stored =
      http_exchange(server.port, upload_request(stream_host(), 1500, 3600000), true);
  ASSERT_EQ(stored.status, 201) << stored.text;
  const std::string id = created_id(stored);
  ASSERT_EQ(http_exchange(server.port,
                          "GET /results/" + id + " HTTP/1.1\r\nHost: localhost\r\n\r\n", true)
                .status,
            200);
  ASSERT_TRUE(read_on(fd, &answer));
  close(fd);
  std::string body;
  ASSERT_TRUE(unchunk(answer.substr(head_of(answer).size()), &body));
  // Smaller than what the kernel buffers, the export proves nothing.
  EXPECT_GT(body.size(), sender_buffer_limit() + 2 * kReaderBuffer);
  EXPECT_EQ(std::count(body.begin(), body.end(), '\n'), static_cast<long>(kRows + 2));
  const std::size_t last_row = body.rfind("\r\n", body.size() - 3) + 2;
  EXPECT_EQ(body.substr(last_row, id.size() + 1), id + ",") << body.substr(last_row);
}

TEST_F(StreamedAnswer, ClientsThatGoMidAnswerLeaveTheServerWell) {
  const std::string log = *database_ + ".cut-requests";
  LiveServer server(*database_, ServerRun{{"--request-log", log}, true});
  ASSERT_TRUE(server.started()) << server.start_output;
  const std::string request =
      "GET " + model_path("format=csv") + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  std::vector<std::thread> readers;
  for (int i = 0; i < 8; ++i)
    readers.emplace_back([&, i] {
      const int fd = open_request(server.port, request, kReaderBuffer);
      if (fd < 0) return;
      std::string part;
      read_on(fd, &part, static_cast<std::size_t>(1 + i) * 100000);
      // A reset rather than a close: the server finds out on its next write.
      linger hard = {1, 0};
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
      close(fd);
    });
  for (std::thread& t : readers) t.join();
  const Answer page = http_exchange(server.port, "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n", true);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(server.stop(), 0);
  // Each cut answer still has its one line.
  EXPECT_EQ(split_lines(file_text(log)).size(), readers.size() + 1) << file_text(log);
}

}  // namespace
