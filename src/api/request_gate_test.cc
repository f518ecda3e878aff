/*
 * Tests the checks made on an API request: the limit per client and minute, the replay check on
 * request ids, and the whole gate with its credential. The clock is passed in as an argument, so a
 * minute or a window goes by when a test adds seconds to kNow. Counts and ids live partly in
 * memory and partly in two tab-separated cache files. Tests plant lines in those files, call a
 * check and compare the text left behind, after flush_api_request_caches where a count may not be
 * written yet. The last test covers the headers built for outgoing calls.
 */
#include "api/request_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "api/api_http.h"
#include "foundation/text.h"
#include "platform/files.h"
#include "platform/locks.h"
#include "support/api_env.h"

namespace tamrel {
namespace {

using testing::read_file;
using testing::write_file;

constexpr std::int64_t kNow = 1800000000;  // a whole minute: 30000000 * 60

class ApiGate : public ::testing::Test {
 protected:
  testing::ApiTestEnv env;
  // Builds a result that already counts as authenticated, so the limit and replay checks can be
  // called directly without issuing a token.
  ApiAuthResult client(const std::string& id) {
    ApiAuthResult auth;
    auth.authenticated = true;
    auth.client.client_id = id;
    return auth;
  }
  // Header names are written in lower case because the map is filled by hand here and the checks
  // look these keys up in that form.
  HttpRequest post(const std::string& id, std::int64_t timestamp) {
    HttpRequest request;
    request.method = "POST";
    request.headers["x-tamrel-request-id"] = id;
    request.headers["x-tamrel-timestamp"] = std::to_string(timestamp);
    return request;
  }
};

TEST_F(ApiGate, SixtyPerCalendarMinutePerClient) {
  // kNow starts a minute, so kNow + 0 to kNow + 59 all share minute 30000000 and the sixty calls
  // fill one budget.
  for (int i = 0; i < 60; ++i)
    ASSERT_EQ(check_rate_limit(client("a"), kNow + i % 60), std::nullopt);
  // The 61st call in the minute is refused and not counted: the file below still says 60 for this
  // client.
  EXPECT_EQ(check_rate_limit(client("a"), kNow + 59), "rate limit exceeded");
  EXPECT_EQ(check_rate_limit(client("b"), kNow + 59), std::nullopt) << "counted apart";
  EXPECT_EQ(check_rate_limit(client("a"), kNow + 60), std::nullopt) << "next minute";
  EXPECT_TRUE(flush_api_request_caches());
  // The middle field is the time divided by 60. kNow + 60 gives 30000001, so client a has a second
  // line while its full one remains.
  EXPECT_EQ(read_file(api_rate_cache_path()), "a\t30000000\t60\nb\t30000000\t1\na\t30000001\t1\n");
  // Two minutes on, the old lines are gone, whoever they belong to.
  EXPECT_EQ(check_rate_limit(client("b"), kNow + 180), std::nullopt);
  EXPECT_TRUE(flush_api_request_caches());
  // kNow + 180 falls in minute 30000003. Lines of minutes 30000000 and 30000001 are both dropped,
  // although only client b made a call.
  EXPECT_EQ(read_file(api_rate_cache_path()), "b\t30000003\t1\n");
}

TEST_F(ApiGate, UnparsableCacheLinesAreDropped) {
  std::filesystem::create_directories(api_rate_cache_path().parent_path());
  // Planted in turn: a minute that is no number, a line with too few fields, a line with an extra
  // field and a carriage return, a count in exponent form, a blank line, and a client id that is
  // not valid UTF-8.
  write_file(api_rate_cache_path(),
             "a\tx\t1\nshort\t1\nb\t30000000\t2\t7\r\nc\t30000000\t1e2\n\n\xff\t30000000\t1\n");
  EXPECT_EQ(check_rate_limit(client("a"), kNow), std::nullopt);
  // The extra field and the odd byte survive, the carriage return does not, and the new count for
  // client a follows the lines that were kept.
  EXPECT_EQ(read_file(api_rate_cache_path()),
            "b\t30000000\t2\t7\n\xff\t30000000\t1\na\t30000000\t1\n");
  // Only b's line can be kept: a's has no numeric time, c's has no time at all, and d's is 601
  // seconds old, one past the time an id is remembered.
  write_file(api_replay_cache_path(), "a\tid\tnot-a-time\nb\tid\t" + std::to_string(kNow) +
                                          "\nc\tid\nd\told\t" + std::to_string(kNow - 601) + "\n");
  EXPECT_EQ(check_replay(post("n", kNow), client("a"), kNow), std::nullopt);
  EXPECT_EQ(read_file(api_replay_cache_path()),
            "b\tid\t" + std::to_string(kNow) + "\na\tn\t" + std::to_string(kNow) + "\n");
}

TEST_F(ApiGate, ReplayRules) {
  HttpRequest get;
  get.method = "GET";
  // A GET needs neither id nor timestamp and leaves no trace, which is why the replay file does
  // not even exist afterwards.
  EXPECT_EQ(check_replay(get, client("a"), kNow), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(api_replay_cache_path()));

  HttpRequest bare;
  bare.method = "POST";
  // The id is asked for before the timestamp, so a request lacking both hears about the id first.
  EXPECT_EQ(check_replay(bare, client("a"), kNow), "X-Tamrel-Request-Id is required");
  bare.headers["x-tamrel-request-id"] = "r1";
  EXPECT_EQ(check_replay(bare, client("a"), kNow), "X-Tamrel-Timestamp is required");
  // Only a plain whole number is taken as a time; an exponent, a fraction or trailing text reads
  // the same as a missing timestamp.
  for (std::string bad : {"1e9", "1800000000.5", "1800000000x"}) {
    bare.body = "{\"timestamp\":\"" + bad + "\"}";
    EXPECT_EQ(check_replay(bare, client("a"), kNow), "X-Tamrel-Timestamp is required") << bad;
  }
  bare.headers["x-tamrel-timestamp"] = "soon";
  bare.body = "{\"timestamp\":" + std::to_string(kNow) + "}";
  EXPECT_EQ(check_replay(bare, client("a"), kNow), "X-Tamrel-Timestamp is required")
      << "a bad header is not replaced by the body";
  bare.headers.erase("x-tamrel-timestamp");
  // Passing here also shows that the refusals above did not use up "r1"; otherwise this would be a
  // duplicate.
  EXPECT_EQ(check_replay(bare, client("a"), kNow), std::nullopt) << "a JSON number in the body";

  const std::string window = "request timestamp is outside the allowed 5 minute window";
  // The window is inclusive and runs both ways: 300 seconds early or late passes, 301 does not.
  EXPECT_EQ(check_replay(post("w1", kNow - 301), client("a"), kNow), window);
  EXPECT_EQ(check_replay(post("w2", kNow + 301), client("a"), kNow), window);
  EXPECT_EQ(check_replay(post("w3", kNow - 300), client("a"), kNow), std::nullopt);
  EXPECT_EQ(check_replay(post("w4", kNow + 300), client("a"), kNow), std::nullopt);

  EXPECT_EQ(check_replay(post("dup", kNow), client("a"), kNow), std::nullopt);
  // The clock moves on 10 seconds while the request keeps its old timestamp, as a resent request
  // would. Ids are kept per client, so client b may use the same one.
  EXPECT_EQ(check_replay(post("dup", kNow), client("a"), kNow + 10),
            "duplicate request id rejected");
  EXPECT_EQ(check_replay(post("dup", kNow), client("b"), kNow + 10), std::nullopt);
  // The timestamp has to move along with the clock: a request still stamped kNow would be 601
  // seconds old and fail the 5 minute window before its id mattered.
  EXPECT_EQ(check_replay(post("dup", kNow + 601), client("a"), kNow + 601), std::nullopt)
      << "forgotten after 600 s";

  HttpRequest tab = post("x\ty", kNow);
  tab.headers["x-tamrel-request-id"] = "x\ty";
  tab.headers.erase("x-tamrel-request-id");
  // With the header gone the id comes from the body, where the JSON escape decodes to a real tab.
  tab.body = "{\"request_id\":\"x\\ty\"}";
  EXPECT_EQ(check_replay(tab, client("a"), kNow), std::nullopt);
  EXPECT_TRUE(flush_api_request_caches());
  // A tab separates fields in the file, so one inside an id is stored as a space. A raw tab would
  // split the line into four fields.
  EXPECT_NE(read_file(api_replay_cache_path()).find("a\tx y\t"), std::string::npos);
  // The id is compared in its stored form, so "x y" and the id with a tab are one and the same.
  HttpRequest spaced = post("x y", kNow);
  EXPECT_EQ(check_replay(spaced, client("a"), kNow), "duplicate request id rejected");
}

TEST_F(ApiGate, WholeGateCountsADuplicateAgainstTheBudget) {
  NodeRecord node;
  node.node_id = "n1";
  node.display_name = "N";
  IssuedApiClient issued = issue_api_client(node, "s", "messages.send");
  HttpRequest request = post("same", kNow);
  request.headers["authorization"] = "Bearer " + issued.access_token;
  ApiAuthResult auth;
  EXPECT_EQ(authenticate_api_request(request, {}, auth, kNow), std::nullopt);
  EXPECT_TRUE(auth.authenticated);
  // The duplicate is refused by the replay check but has been counted by then, hence the 2 in the
  // rate file.
  EXPECT_EQ(authenticate_api_request(request, {}, auth, kNow), "duplicate request id rejected");
  EXPECT_TRUE(flush_api_request_caches());
  EXPECT_NE(read_file(api_rate_cache_path()).find("\t2\n"), std::string::npos);
  // This request is a duplicate too, yet the answer is about the token: the credential is judged
  // before the id. `auth` still holds the earlier success, so the gate has to clear it.
  request.headers["authorization"] = "Bearer nope";
  EXPECT_EQ(authenticate_api_request(request, {}, auth, kNow), "access token format is invalid");
  EXPECT_FALSE(auth.authenticated);
}

// Another server on the state root merges its counts into the same files: this process adds
// its own to theirs and honours theirs, never overwriting them.
TEST_F(ApiGate, CountsOfAnotherProcessAreMergedNotOverwritten) {
  ASSERT_EQ(check_rate_limit(client("a"), kNow), std::nullopt);
  ASSERT_EQ(check_rate_limit(client("a"), kNow), std::nullopt);
  ASSERT_EQ(check_replay(post("mine", kNow), client("a"), kNow), std::nullopt);
  // What is in the file now depends on whether the second count was already written.
  const std::string rate = read_file(api_rate_cache_path());
  // If both counts were written the file says 2, otherwise 1 with one more held in memory. Either
  // way the total comes to 59: 2 + 57 + 0, or 1 + 57 + 1.
  const std::int64_t written = rate == "a\t30000000\t2\n" ? 2 : 1;
  write_file(api_rate_cache_path(), "a\t30000000\t" + std::to_string(written + 57) + "\n");
  write_file(api_replay_cache_path(),
             read_file(api_replay_cache_path()) + "a\ttheirs\t" + std::to_string(kNow) + "\n");
  // Calls by another client make the process meet the changed files before client a is judged
  // again.
  ASSERT_EQ(check_rate_limit(client("b"), kNow), std::nullopt);
  ASSERT_EQ(check_replay(post("other", kNow), client("b"), kNow), std::nullopt);
  EXPECT_TRUE(flush_api_request_caches());
  // This is the 60th count and the last that fits; the next call is refused and leaves the 60 in
  // the file.
  EXPECT_EQ(check_rate_limit(client("a"), kNow), std::nullopt) << "59 counted so far";
  EXPECT_EQ(check_rate_limit(client("a"), kNow), "rate limit exceeded");
  EXPECT_EQ(check_replay(post("theirs", kNow), client("a"), kNow), "duplicate request id rejected");
  EXPECT_EQ(check_replay(post("mine", kNow), client("a"), kNow), "duplicate request id rejected");
  EXPECT_TRUE(flush_api_request_caches());
  EXPECT_EQ(read_file(api_rate_cache_path()), "b\t30000000\t1\na\t30000000\t60\n");
}

// Clients sending request ids at once, two threads per client presenting the same ids, while
// the cache is merged and another process appends ids of its own: each id is taken once, and
// every one taken is in the file and still refused afterwards.
TEST_F(ApiGate, ConcurrentRequestIdsAreEachTakenOnceAndNoneLostInMerges) {
  constexpr int kThreads = 8;
  constexpr int kClients = 4;
  constexpr int kIds = 150;
  // Creates the replay file before the threads start, so there is an identity to compare with at
  // the end.
  ASSERT_EQ(check_replay(post("first", kNow), client("c0"), kNow), std::nullopt);
  ASSERT_TRUE(flush_api_request_caches());
  const std::optional<platform::FileIdentity> before =
      platform::followed_file_identity(api_replay_cache_path());
  ASSERT_TRUE(before);

  std::atomic<int> taken{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is copied because the loop changes it while threads run. Threads t and t + 4 share a
    // client, so threads 0 and 4 race for the same ids of c0.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kIds; ++i) {
        if (!check_replay(post("r" + std::to_string(i), kNow),
                          client("c" + std::to_string(t % kClients)), kNow))
          ++taken;
      }
    });
  }
  // Merges without pause until `done`, so flushes overlap both the checks and the foreign appends.
  std::thread merging([&] {
    while (!done) EXPECT_TRUE(flush_api_request_caches());
  });
  std::thread other_process([&] {
    for (int i = 0; i < 50; ++i) {
      // Takes the lock file beside the cache before appending, as a second server would, and waits
      // at most 10 seconds for it.
      const platform::FileLock lock = platform::FileLock::acquire(
          api_replay_cache_path().string() + ".lock",
          {std::chrono::steady_clock::now() + std::chrono::seconds(10), {}});
      ASSERT_TRUE(lock.held());
      ASSERT_FALSE(
          platform::append_line(api_replay_cache_path(),
                                "other\ttheirs" + std::to_string(i) + "\t" + std::to_string(kNow)));
    }
  });
  for (std::thread& thread : threads) thread.join();
  other_process.join();
  // Set only after all writers have joined, so merging goes on for as long as anything is written.
  // The flush after the join picks up what the last pass missed.
  done = true;
  merging.join();
  ASSERT_TRUE(flush_api_request_caches());

  EXPECT_EQ(taken, kClients * kIds) << "each id once per client";
  std::set<std::string> stored;
  for (const std::string& line : split_string(read_file(api_replay_cache_path()), '\n')) {
    std::vector<std::string> fields = split_string(line, '\t');
    // Pieces without three fields, such as the empty one after the final line break, are not
    // counted.
    if (fields.size() == 3) stored.insert(fields[0] + " " + fields[1]);
  }
  // One id from the start, 4 * 150 = 600 from the threads and 50 from the other writer make 651.
  EXPECT_EQ(stored.size(), 1u + kClients * kIds + 50) << "none lost in a merge";
  const std::optional<platform::FileIdentity> after =
      platform::followed_file_identity(api_replay_cache_path());
  ASSERT_TRUE(after);
  // A rewrite through a replacement file would give the path a new inode.
  EXPECT_EQ(after->inode, before->inode) << "merged by appending, not rewritten";

  // At exactly 600 seconds an id is still remembered; r8 below shows it free at 601.
  EXPECT_EQ(check_replay(post("r7", kNow + 600), client("c3"), kNow + 600),
            "duplicate request id rejected");
  EXPECT_EQ(check_replay(post("theirs7", kNow + 600), client("other"), kNow + 600),
            "duplicate request id rejected")
      << "another process's id";
  EXPECT_EQ(check_replay(post("r7", kNow + 600), client("c9"), kNow + 600), std::nullopt)
      << "the same id from another client";
  EXPECT_EQ(check_replay(post("r8", kNow + 601), client("c3"), kNow + 601), std::nullopt)
      << "just past the window";
}

// A cache that cannot be kept refuses the request, as the server's fault, not the client's, and
// says why; once the fault is gone the same request passes.
TEST_F(ApiGate, AnUnusableCacheRefusesAsTheServersFaultWithItsCause) {
  namespace fs = std::filesystem;
  // One way to spoil the cache: `plant` puts the obstacle in place and `refusal` is the full text
  // expected back.
  struct Case {
    std::string planted;
    std::function<void(const fs::path& security)> plant;
    bool rate;  // else the replay check
    std::string refusal;
  };
  const auto folder = [](const char* name) {
    return [name](const fs::path& security) { fs::create_directories(security / name); };
  };
  const std::vector<Case> cases = {
      {"rate file a folder", folder("api-rate.tsv"), true,
       "could not write rate-limit cache: is a directory (errno 21)"},
      {"rate lock a folder", folder("api-rate.tsv.lock"), true,
       "could not write rate-limit cache: is a directory (errno 21)"},
      {"replay file a folder", folder("api-replay.tsv"), false,
       "could not read replay cache: not a regular file"},
      {"replay lock a link",
       [](const fs::path& security) {
         // The link's target does not exist. The expected error shows that the lock is not opened
         // through a link.
         fs::create_symlink(security / "elsewhere", security / "api-replay.tsv.lock");
       },
       false, "could not write replay cache: too many levels of symbolic links (errno 40)"},
      {"replay lock a folder", folder("api-replay.tsv.lock"), false,
       "could not write replay cache: is a directory (errno 21)"},
      {"security a file", [](const fs::path& security) { write_file(security, "x"); }, false,
       "could not write replay cache: file exists (errno 17)"},
      {"security a file", [](const fs::path& security) { write_file(security, "x"); }, true,
       "could not write rate-limit cache: file exists (errno 17)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.planted);
    // A state root of its own: the rate file is written at once only for a root new to it.
    testing::TempDir root;
    // Points the cache paths at the new root. Declared after `root`, it is undone first, so the
    // variable does not outlive the folder it names.
    testing::ScopedEnv state("LOCALAPPDATA", root.path().string());
    const fs::path security = api_rate_cache_path().parent_path();
    // Where the folder itself is to be a file, its path must stay free for write_file.
    if (c.planted != "security a file") fs::create_directories(security);
    c.plant(security);
    const auto check = [&] {
      return c.rate ? check_rate_limit(client("a"), kNow)
                    : check_replay(post("r1", kNow), client("a"), kNow);
    };
    const std::optional<std::string> refusal = check();
    EXPECT_EQ(refusal, c.refusal);
    // EXPECT_EQ does not stop the test, so the value is tested before it is dereferenced.
    EXPECT_TRUE(refusal && api_gate_fault(*refusal));
    // Removes the obstacle whatever its kind. The same id then passes, so a refusal for a server
    // fault must not record it.
    fs::remove_all(security);
    EXPECT_EQ(check(), std::nullopt) << "not taken before";
  }
  for (const char* refusal : {"duplicate request id rejected", "rate limit exceeded",
                              "access token rejected", "X-Tamrel-Request-Id is required"})
    EXPECT_FALSE(api_gate_fault(refusal)) << refusal;
}

// A replay file over the size bound is compacted when it is read, and judged as before; one
// over the bound with every line live is kept whole.
TEST_F(ApiGate, AReplayFileOverTheBoundIsCompactedWhenRead) {
  // Lowers the bound for this test alone; the destructor restores it even when an ASSERT returns
  // early, so later tests see the usual one.
  struct Bound {
    Bound() { set_api_replay_file_bound(4096); }
    ~Bound() { set_api_replay_file_bound(kApiReplayFileBound); }
  } bound;
  const std::string now = std::to_string(kNow);
  // The stale lines are 700 seconds old and take 4690 bytes, which alone passes the 4096 bound;
  // the three live ones add 57.
  std::string text;
  for (int i = 0; i < 200; ++i)
    text += "old\tstale" + std::to_string(i) + "\t" + std::to_string(kNow - 700) + "\n";
  for (int i = 0; i < 3; ++i) text += "a\tlive" + std::to_string(i) + "\t" + now + "\n";
  std::filesystem::create_directories(api_replay_cache_path().parent_path());
  write_file(api_replay_cache_path(), text);
  ASSERT_GT(text.size(), 4096u);
  EXPECT_EQ(check_replay(post("new", kNow), client("a"), kNow), std::nullopt);
  // Compaction keeps live lines in their order and the new id is added after them.
  EXPECT_EQ(
      read_file(api_replay_cache_path()),
      "a\tlive0\t" + now + "\na\tlive1\t" + now + "\na\tlive2\t" + now + "\na\tnew\t" + now + "\n");
  EXPECT_EQ(check_replay(post("live1", kNow), client("a"), kNow), "duplicate request id rejected");
  EXPECT_EQ(check_replay(post("new", kNow), client("a"), kNow), "duplicate request id rejected");

  std::string live;
  for (int i = 0; i < 200; ++i) live += "b\tid" + std::to_string(i) + "\t" + now + "\n";
  write_file(api_replay_cache_path(), live);
  EXPECT_EQ(check_replay(post("more", kNow), client("b"), kNow), std::nullopt);
  EXPECT_EQ(read_file(api_replay_cache_path()), live + "b\tmore\t" + now + "\n");
  EXPECT_EQ(check_replay(post("id199", kNow), client("b"), kNow), "duplicate request id rejected");
}

TEST(ApiOutboundHeaders, ByCredential) {
  auto token = outbound_api_headers(std::string(kAccessTokenPrefix) + "cli_1.secret");
  EXPECT_EQ(token.at("Authorization"),
            std::string("Bearer ") + std::string(kAccessTokenPrefix) + "cli_1.secret");
  // The credential's header plus the request id and timestamp that go with each call make three.
  EXPECT_EQ(token.size(), 3u);
  auto code = outbound_api_headers("tpc-1-2-3");
  EXPECT_EQ(code.at("X-Tamrel-Pairing-Code"), "tpc-1-2-3");
  EXPECT_EQ(code.size(), 3u);
  // Spaces alone count as no credential, so only the id and timestamp remain. The id is 32
  // characters long and differs from call to call.
  auto blank = outbound_api_headers("  ");
  EXPECT_EQ(blank.size(), 2u);
  EXPECT_EQ(blank.at("X-Tamrel-Request-Id").size(), 32u);
  EXPECT_TRUE(parse_int64_strict(blank.at("X-Tamrel-Timestamp")).has_value());
  EXPECT_NE(blank.at("X-Tamrel-Request-Id"), outbound_api_headers("").at("X-Tamrel-Request-Id"));
}

}  // namespace
}  // namespace tamrel
