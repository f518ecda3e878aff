/*
 * Exercises the life of an API access token end to end: issue, verification, refusal texts,
 * last-seen stamps and the registry file that backs them, followed by scope matching and the
 * pairing code check. The fixture tests go through a real registry file, so many of them edit its
 * text directly and then authenticate to see what the reader makes of it. Pending stamps and their
 * interval belong to the process and not to a test, so tests that depend on when stamps are
 * written flush first or set the interval and put it back. Some cases start helper programs,
 * because locking and request limits must hold between processes as well as within one.
 */
#include "api/access_tokens.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <thread>

#include "foundation/api_credentials.h"
#include "foundation/process_run.h"
#include "foundation/secrets.h"
#include "foundation/text.h"
#include "support/api_env.h"

namespace tamrel {
namespace {

using testing::read_file;
using testing::write_file;

// Fills only the two fields issue_api_client reads from a node, the id and the display name; the
// rest keep their defaults.
NodeRecord make_node(const std::string& id, const std::string& name) {
  NodeRecord node;
  node.node_id = id;
  node.display_name = name;
  return node;
}

class ApiCredentials : public ::testing::Test {
 protected:
  testing::ApiTestEnv env;
  NodeRecord node = make_node("node-a", "Node A");

  // The header key is lower case, the same spelling extract_access_token passes to its lookup. The
  // scheme word must be exactly "Bearer " with its blank.
  HttpRequest bearer(const std::string& token) {
    HttpRequest request;
    request.method = "GET";
    request.headers["authorization"] = "Bearer " + token;
    return request;
  }
};

TEST_F(ApiCredentials, IssueThenVerifyAndTokenForm) {
  IssuedApiClient issued =
      issue_api_client(node, "api_pairing_enrollment", "agents:read, Messages.Send");
  const std::string& token = issued.access_token;
  // 5 characters of prefix, 20 of client id ("cli_" and 16 hex digits), the dot, and 64 hex digits
  // for the 32 random bytes: 5 + 20 + 1 + 64 = 90. The offsets below rest on this layout.
  ASSERT_EQ(token.size(), 90u);
  EXPECT_TRUE(token.starts_with(std::string(kAccessTokenPrefix) + "cli_"));
  EXPECT_EQ(token.substr(5, 20), issued.record.client_id);
  EXPECT_EQ(token[25], '.');
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef", 26), std::string::npos);
  // Scopes are stored in canonical form: lower case, a colon turned into a dot, blanks dropped and
  // the list sorted.
  EXPECT_EQ(issued.record.scopes, "agents.read,messages.send");
  EXPECT_EQ(issued.record.token_hash, access_verifier(token));

  std::string file = read_file(api_clients_path());
  // Only the part after the dot is searched for, since the client id stands in the file in its own
  // cell.
  EXPECT_EQ(file.find(token.substr(26)), std::string::npos) << "the secret is never stored";
  EXPECT_EQ(file.find(issued.record.token_hash), std::string::npos) << "the verifier is sealed";
  EXPECT_NE(file.find("\tdpapi-user-v1:"), std::string::npos) << "a per-user state root";
  EXPECT_NE(read_file(env.dir / "state" / "Tamrel" / "logs" / "events.jsonl")
                .find("\"token_stored\":\"hash_only\""),
            std::string::npos);

  ApiAuthResult result = authenticate_access_token(bearer(token), {});
  ASSERT_TRUE(result.authenticated) << result.error;
  EXPECT_EQ(result.client.node_id, "node-a");
  EXPECT_FALSE(result.client.last_seen_at.empty());
  // A full flush ignores the interval. Without it the stamp could still be pending in memory, and
  // the registry would show an empty last_seen_at.
  EXPECT_TRUE(flush_api_client_stamps());
  EXPECT_EQ(read_api_clients().at(0).last_seen_at, result.client.last_seen_at);

  std::string changed = token;
  // Swaps the last digit for another hex digit, so the token keeps its form and its client id is
  // still found. Only the comparison of verifiers can refuse it.
  changed.back() = changed.back() == '0' ? '1' : '0';
  EXPECT_EQ(authenticate_access_token(bearer(changed), {}).error, "access token rejected");
}

// First requests of a minute are stamped together: nothing is written until the interval is
// over, then one rewrite stamps every client seen, keeping what changed in the file meanwhile.
TEST_F(ApiCredentials, LastSeenStampsAreCoalescedAndKeepAConcurrentDisable) {
  // Restores the default interval in its destructor, so an ASSERT that leaves the test early does
  // not pass a changed interval on to later tests in this process.
  struct Interval {
    explicit Interval(std::chrono::milliseconds interval) {
      set_api_client_stamp_interval(interval);
    }
    ~Interval() { set_api_client_stamp_interval(kApiClientStampInterval); }
  };
  IssuedApiClient a = issue_api_client(node, "s", "agents.read");
  IssuedApiClient b = issue_api_client(make_node("node-b", "Node B"), "s", "agents.read");
  IssuedApiClient c = issue_api_client(make_node("node-c", "Node C"), "s", "agents.read");
  {
    // With an hour to wait, no request in this block finds the stamps due, so the only way to the
    // file is an explicit full flush.
    const Interval waiting(std::chrono::hours(1));
    // Whatever an earlier test left due is written before the interval starts.
    EXPECT_TRUE(flush_api_client_stamps());
    const std::string before = read_file(api_clients_path());
    for (const IssuedApiClient* issued : {&a, &b, &c})
      ASSERT_TRUE(authenticate_access_token(bearer(issued->access_token), {}).authenticated);
    EXPECT_EQ(read_file(api_clients_path()), before) << "no rewrite within the interval";
    // True here means that nothing failed, not that something was written: a call before the
    // interval is over returns at once and leaves the stamps pending.
    EXPECT_TRUE(flush_api_client_stamps(true)) << "not due";
    EXPECT_EQ(read_file(api_clients_path()), before);

    // Between the requests and the write, another process disables B and re-issues C's token.
    update_api_clients([&](std::vector<ApiClientRow>& rows) {
      // Both edits make a pending stamp outdated: B is no longer enabled, and C's verifier no
      // longer equals the token hash kept with its stamp. The later write has to notice this from
      // the file, as the pending stamps still describe the old rows.
      for (ApiClientRow& row : rows) {
        if (row.record.client_id == b.record.client_id) row.record.enabled = false;
        if (row.record.client_id == c.record.client_id)
          row.record.token_hash = std::string(64, 'f');
      }
      return true;
    });
  }
  // Declared after the block has closed, so the destructor of the first Interval has already run
  // and cannot overwrite this zero. From here on pending stamps count as due at once.
  const Interval shortened(std::chrono::milliseconds(0));
  // The next request of a seen client adds nothing; the due stamps are written by it.
  ApiAuthResult again = authenticate_access_token(bearer(a.access_token), {});
  ASSERT_TRUE(again.authenticated);
  // note_seen returns false for a client already pending in the same minute, so this call normally
  // does the write. If the minute turned in between, the request above wrote the stamps itself and
  // nothing is left to do here.
  EXPECT_TRUE(flush_api_client_stamps(true));
  std::map<std::string, ApiClientRecord> rows;
  for (const ApiClientRecord& record : read_api_clients()) rows[record.client_id] = record;
  // The first 16 characters reach to the minute, as in "2026-01-01T00:00". Seconds may differ,
  // because the pending stamp keeps the time of A's first request while the second request reports
  // its own.
  EXPECT_EQ(rows[a.record.client_id].last_seen_at.substr(0, 16),
            again.client.last_seen_at.substr(0, 16));
  EXPECT_FALSE(rows[b.record.client_id].enabled) << "the disable is kept";
  EXPECT_EQ(rows[b.record.client_id].last_seen_at, "");
  EXPECT_EQ(rows[c.record.client_id].token_hash, std::string(64, 'f'));
  EXPECT_EQ(rows[c.record.client_id].last_seen_at, "") << "the stamp was for the old token";
  EXPECT_EQ(authenticate_access_token(bearer(b.access_token), {}).error,
            "access token client not found");
}

TEST_F(ApiCredentials, RefusalTexts) {
  IssuedApiClient issued = issue_api_client(node, "api_pairing_enrollment", "agents.read");
  const std::string prefix(kAccessTokenPrefix);
  // The cases follow the order of the checks. A prefix followed directly by a dot fails because
  // the dot at index 5 leaves no client id. A known id with ".zz" passes the form check, which
  // does not look at the secret's length, and is refused by the verifier. One extra digit is
  // refused too, since the HMAC covers the whole token.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "bearer access token required"},
      {prefix, "access token format is invalid"},
      {prefix + ".", "access token format is invalid"},
      {prefix + "cli_0123", "access token format is invalid"},
      {"xxxx-" + issued.access_token.substr(5), "access token format is invalid"},
      {std::string(65536, 'a'), "access token format is invalid"},
      {prefix + "cli_0000000000000000." + std::string(64, '0'), "access token client not found"},
      {prefix + issued.record.client_id + ".zz", "access token rejected"},
      {issued.access_token + "0", "access token rejected"},
  };
  for (const auto& [token, error] : cases) {
    // Cut to 40 characters so that a failure in the 65536-character case does not flood the
    // output.
    SCOPED_TRACE(token.substr(0, 40));
    HttpRequest request;
    // The empty case sends no header at all, and so covers a request without any credential.
    if (!token.empty()) request.headers["x-tamrel-access-token"] = token;
    EXPECT_EQ(authenticate_access_token(request, {}).error, error);
  }
}

TEST_F(ApiCredentials, CertificatePrincipalMustBeTheTokensNode) {
  IssuedApiClient issued = issue_api_client(node, "s", "agents.read");
  ApiOptions options;
  options.tls.client_certificate_mode = "optional";
  HttpRequest request = bearer(issued.access_token);
  request.tls_client_thumbprint = std::string(40, 'A');
  // Differs from the token's node "node-a" in case only and must still be accepted as the same
  // principal.
  request.tls_client_principal = "NODE-A";
  EXPECT_TRUE(authenticate_access_token(request, options).authenticated);
  request.tls_client_principal = "node-b";
  ApiAuthResult other = authenticate_access_token(request, options);
  EXPECT_FALSE(other.authenticated);
  EXPECT_EQ(other.error, "TLS client certificate principal does not match access token principal");
  // In "required" mode a request with no certificate is refused even though its token is valid;
  // "optional" only compares a principal that was presented.
  options.tls.client_certificate_mode = "required";
  EXPECT_EQ(authenticate_access_token(bearer(issued.access_token), options).error,
            "approved TLS client certificate principal required");
}

TEST_F(ApiCredentials, WhereTheTokenIsRead) {
  IssuedApiClient issued = issue_api_client(node, "s", "agents.read");
  const std::string& token = issued.access_token;
  HttpRequest two_blanks;
  // "Bearer " takes seven characters and the trim afterwards removes the second blank.
  two_blanks.headers["authorization"] = "Bearer  " + token;
  EXPECT_EQ(extract_access_token(two_blanks), token);
  HttpRequest lower;
  // The scheme is matched with its capital letter, so this header is ignored and the search moves
  // on to the token header and then the body, both empty at this point.
  lower.headers["authorization"] = "bearer " + token;
  EXPECT_EQ(extract_access_token(lower), "");
  lower.body = "{\"access_token\":\" " + token + " \"}";
  EXPECT_EQ(extract_access_token(lower), token);
  // The body still holds a valid token, but it is read only when this header is empty.
  lower.headers["x-tamrel-access-token"] = "header-token";
  EXPECT_EQ(extract_access_token(lower), "header-token");
  HttpRequest not_json;
  not_json.body = "access_token=" + token;
  EXPECT_EQ(extract_access_token(not_json), "");
}

// The stamp write reads the file under its lock and changes only the last_seen_at cells of the
// rows it stamps: a hand edit it has not seen (a same-size disable, odd spellings, an extra
// field, a line ending) stays byte for byte.
TEST_F(ApiCredentials, AStampWriteChangesOnlyLastSeenCells) {
  // One hour keeps the requests below from writing stamps on their own, so the file changes only
  // through the edits made here and the explicit flush.
  struct Interval {
    Interval() { set_api_client_stamp_interval(std::chrono::hours(1)); }
    ~Interval() { set_api_client_stamp_interval(kApiClientStampInterval); }
  } waiting;
  IssuedApiClient a = issue_api_client(node, "s", "agents.read");
  IssuedApiClient b = issue_api_client(make_node("node-b", "Node B"), "s", "agents.read");
  EXPECT_TRUE(flush_api_client_stamps());
  std::vector<std::string> lines = split_string(read_file(api_clients_path()), '\n');
  ASSERT_EQ(lines.size(), 4u);  // the header, two rows, the end
  auto cells = [](const std::string& line) { return split_string(line, '\t'); };
  std::vector<std::string> row_a = cells(lines[1]);
  // Cell 5 is the enabled flag. The odd spelling must still read as enabled, or A could not
  // authenticate below, and a write that normalized it would show up in the final comparison.
  row_a[5] = " Yes ";
  // Adds a tenth field after the nine known ones and a carriage return, both of which the stamp
  // write has to carry over.
  lines[1] = join_strings(row_a, "\t") + "\textra\r";
  // Index 3 is the empty piece after the last line end, so the short row lands after B's row and
  // the file still ends with a newline.
  lines.insert(lines.begin() + 3, "short\trow");
  write_file(api_clients_path(), join_strings(lines, "\n"));
  ApiAuthResult seen_a = authenticate_access_token(bearer(a.access_token), {});
  ASSERT_TRUE(seen_a.authenticated) << seen_a.error;
  ASSERT_TRUE(authenticate_access_token(bearer(b.access_token), {}).authenticated);
  // B disabled in place, at once: the same size, and likely the same tick.
  std::string text = read_file(api_clients_path());
  // Searching from B's id skips A's row; the + 1 below steps over the leading tab so that only the
  // word is replaced.
  const std::size_t cell = text.find("\ttrue\t", text.find(b.record.client_id));
  // Two blanks pad "no" to the four characters of "true". The file size stays the same, so a size
  // check alone would not reveal the edit.
  text.replace(cell + 1, 4, "no  ");
  write_file(api_clients_path(), text);

  EXPECT_TRUE(flush_api_client_stamps());
  // Cell 7 is last_seen_at, the one cell of A's row that may differ from what was written by hand.
  row_a[7] = seen_a.client.last_seen_at;
  lines[1] = join_strings(row_a, "\t") + "\textra\r";
  // Built from the text after B was disabled, so the comparison fails if the flush brings back B's
  // old flag or stamps its row.
  std::vector<std::string> expected = split_string(text, '\n');
  expected[1] = lines[1];
  EXPECT_EQ(split_string(read_file(api_clients_path()), '\n'), expected)
      << "only A's stamp changed";
  EXPECT_EQ(authenticate_access_token(bearer(b.access_token), {}).error,
            "access token client not found");
}

TEST_F(ApiCredentials, DisabledDuplicatedAndTamperedRows) {
  IssuedApiClient first = issue_api_client(node, "s", "agents.read");
  std::vector<ApiClientRecord> records = read_api_clients();
  ApiClientRecord copy = records[0];
  copy.token_hash = std::string(64, 'f');
  // Authentication stops at the first enabled row with the client id, so this copy hides the good
  // row behind it: a failed verifier does not lead to a try of the next row.
  records.insert(records.begin(), copy);  // same id, wrong verifier, first in the file
  write_api_clients(records);
  EXPECT_EQ(authenticate_access_token(bearer(first.access_token), {}).error,
            "access token rejected");
  // A disabled row is passed over in the search, which now reaches the second row with the right
  // verifier.
  records[0].enabled = false;
  write_api_clients(records);
  EXPECT_TRUE(authenticate_access_token(bearer(first.access_token), {}).authenticated);
  records[1].enabled = false;
  write_api_clients(records);
  EXPECT_EQ(authenticate_access_token(bearer(first.access_token), {}).error,
            "access token client not found");

  // A sealed verifier moved to another client's row does not open there.
  std::string text = read_file(api_clients_path());
  // Finds the first occurrence, which is the id in row 0. The id is part of the entropy the
  // verifier was sealed with, so renaming the row alone is enough to keep it from opening.
  std::size_t at = text.find(first.record.client_id);
  text.replace(at, first.record.client_id.size(), "cli_ffffffffffffffff");
  write_file(api_clients_path(), text);
  const std::vector<ApiClientRow> rows = read_api_client_rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_TRUE(rows[0].verifier_error.starts_with("could not unprotect API access verifier: "));
  EXPECT_EQ(rows[0].record.client_id, "cli_ffffffffffffffff");
  EXPECT_TRUE(rows[1].verifier_error.empty());
}

// A row cut short and a verifier that cannot be opened cost only their own client: every
// rewrite keeps them as they stand, and every other client still authenticates.
TEST_F(ApiCredentials, DamagedRowsHurtOnlyThemselves) {
  IssuedApiClient broken = issue_api_client(node, "s", "agents.read");
  IssuedApiClient sound = issue_api_client(make_node("node-b", "B"), "s", "agents.read");
  std::string text = read_file(api_clients_path());
  const std::size_t sealed = text.find("dpapi-user-v1:", text.find(broken.record.client_id));
  // The marker "dpapi-user-v1:" is 14 characters long, so this is 16 characters into the sealed
  // data. The marker stays whole and the value is still recognized as a protected one.
  const std::size_t flipped = sealed + 30;
  text[flipped] = text[flipped] == 'A' ? 'B' : 'A';
  // Taken after the character was changed, from the client id up to the line end, to compare the
  // damaged row byte for byte after a later rewrite.
  const std::string broken_line =
      text.substr(text.find(broken.record.client_id),
                  text.find('\n', sealed) - text.find(broken.record.client_id));
  // Three fields only, too few for a client row.
  const std::string short_row = "cli_cut\tdpapi-user-v1:abc\tnode-c";
  text += short_row + "\r\n";
  write_file(api_clients_path(), text);

  ApiAuthResult ok = authenticate_access_token(bearer(sound.access_token), {});
  ASSERT_TRUE(ok.authenticated) << ok.error;
  EXPECT_EQ(authenticate_access_token(bearer(broken.access_token), {}).error,
            "access token rejected");
  EXPECT_NE(read_file(env.dir / "state" / "Tamrel" / "logs" / "events.jsonl")
                .find("api_client_verifier_unreadable"),
            std::string::npos);
  // Issuing a client rewrites the registry, which puts both damaged rows through a read and a
  // write.
  issue_api_client(make_node("node-d", "D"), "s", "agents.read");
  const std::string after = read_file(api_clients_path());
  EXPECT_NE(after.find(broken_line + "\n"), std::string::npos);
  EXPECT_NE(after.find("\n" + short_row + "\r\n"), std::string::npos);
  // The broken row, the sound one and the new one. A row whose verifier cannot be opened still
  // counts as a client, though it cannot authenticate.
  EXPECT_EQ(read_api_clients().size(), 3u) << "the short row is no client";
  EXPECT_TRUE(authenticate_access_token(bearer(sound.access_token), {}).authenticated);
}

// Two processes enrolling and authenticating at once: every issued token keeps working.
TEST_F(ApiCredentials, TwoProcessesEnrollingKeepEveryClient) {
  constexpr int kEach = 50;
  BoundedProcessResult runs[2];
  // One helper runs on this thread and the other on the main thread, so that their rewrites of the
  // registry overlap.
  std::thread first([&] {
    runs[0] = run_process(testing::fixture_program("api_client_enroller").string(),
                          {"p1", std::to_string(kEach)});
  });
  runs[1] = run_process(testing::fixture_program("api_client_enroller").string(),
                        {"p2", std::to_string(kEach)});
  // Must come before the first ASSERT: leaving the test with a thread still joinable would end the
  // whole process.
  first.join();
  std::vector<std::string> tokens;
  for (const BoundedProcessResult& run : runs) {
    ASSERT_EQ(run.exit_code, 0) << run.output;
    for (const std::string& line : split_string(run.output, '\n')) {
      if (line.starts_with("token ")) tokens.push_back(trim_ascii(line.substr(6)));
    }
  }
  ASSERT_EQ(tokens.size(), 2u * kEach);
  // A read and rewrite not covered by one lock would let one process drop rows the other had just
  // added, and the count would fall below 100.
  EXPECT_EQ(read_api_clients().size(), 2u * kEach);
  for (const std::string& token : tokens) {
    // The message shows 30 characters: prefix, client id, the dot and just four digits of the
    // secret.
    EXPECT_TRUE(authenticate_access_token(bearer(token), {}).authenticated) << token.substr(0, 30);
  }
}

// Servers on one state root share the per-minute budget and the request ids seen: what one
// process admitted counts in the next, and an id it saw is a replay there.
TEST_F(ApiCredentials, RequestLimitsHoldAcrossProcesses) {
  const IssuedApiClient issued = issue_api_client(node, "test", "agents.read");
  // Integer division rounds down to the start of a minute, for example 125 / 60 * 60 = 120. All
  // three runs are given this same time, so they do not drift into different minutes while the
  // helpers start.
  const std::string now = std::to_string(current_unix_seconds() / 60 * 60);
  auto send = [&](int count, const std::string& prefix) {
    const BoundedProcessResult run =
        run_process(testing::fixture_program("api_request_sender").string(),
                    {issued.access_token, std::to_string(count), now, prefix});
    EXPECT_EQ(run.exit_code, 0) << run.output;
    std::map<std::string, int> answers;
    // Counts equal answer lines, so a run is checked by how many requests got each answer and not
    // by their order.
    for (const std::string& line : split_string(trim_ascii(run.output), '\n')) ++answers[line];
    return answers;
  };
  EXPECT_EQ(send(45, "first"), (std::map<std::string, int>{{"ok", 45}}));
  EXPECT_EQ(send(3, "first"), (std::map<std::string, int>{{"duplicate request id rejected", 3}}))
      << "ids the other process saw";
  // The replays above were counted too: 48 of 60.
  EXPECT_EQ(send(14, "second"),
            (std::map<std::string, int>{{"ok", 12}, {"rate limit exceeded", 2}}));
}

TEST_F(ApiCredentials, PlainVerifierIsReadAndWrittenBackSealed) {
  std::string token = format_access_token("cli_00112233aabbccdd", std::string(64, '7'));
  // The verifier is put in the file unsealed. Reading passes such a value through unchanged, and
  // the stamp write is what replaces it with the sealed form.
  write_file(api_clients_path(), std::string(kApiClientsHeader) + "\ncli_00112233aabbccdd\t" +
                                     access_verifier(token) +
                                     "\tnode-a\tA\tagents.read\ttrue\t2026-01-01T00:00:00Z\t\t\n");
  ASSERT_TRUE(authenticate_access_token(bearer(token), {}).authenticated);
  EXPECT_TRUE(flush_api_client_stamps());
  EXPECT_NE(read_file(api_clients_path()).find("\tdpapi-user-v1:"), std::string::npos);
  EXPECT_TRUE(authenticate_access_token(bearer(token), {}).authenticated);
}

TEST_F(ApiCredentials, RegistryFileRules) {
  EXPECT_TRUE(read_api_clients().empty());
  EXPECT_FALSE(std::filesystem::exists(api_clients_path())) << "reading creates nothing";
  write_api_clients({});
  EXPECT_EQ(read_file(api_clients_path()), std::string(kApiClientsHeader) + "\n");
  EXPECT_TRUE(read_api_clients().empty());

  std::string plain = std::string(64, 'a');
  // Seven lines follow the header and four become records: c1, c2, the repeated header line, which
  // past the top is an ordinary row, and c3. The eight-field line is one short and is dropped, as
  // is the blank line. c2 has a tenth field that is ignored, and its "on" does not count as
  // enabled.
  write_file(api_clients_path(),
             std::string(kApiClientsHeader) + "\r\n" + "c1\t" + plain +
                 "\tn\td\tmessages:SEND , agents.read,agents.read,\t YES \tt\t\t\r\n" +
                 "eight\tfields\tonly\ta\tb\tc\td\te\n" + "c2\t" + plain +
                 "\tn\td\ts\ton\tt\tl\te\textra\n" + std::string(kApiClientsHeader) + "\n" +
                 "c3\t\tn\t\xff\xfe bad utf8\ts\tenabled\tt\t\t\n" + "   \n");
  std::vector<ApiClientRecord> records = read_api_clients();
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].scopes, "agents.read,messages.send");
  EXPECT_TRUE(records[0].enabled);
  EXPECT_EQ(records[0].last_error, "") << "CR LF line ends";
  EXPECT_FALSE(records[1].enabled);
  EXPECT_EQ(records[1].last_error, "e");
  EXPECT_EQ(records[2].client_id, "client_id");
  EXPECT_FALSE(records[2].enabled);
  EXPECT_EQ(records[3].display_name, "\xff\xfe bad utf8");

  // A tab separates cells, so a name containing one would shift every later cell; the writer puts
  // a blank in its place.
  records[0].display_name = "tab\there";
  write_api_clients(records);
  std::vector<ApiClientRecord> again = read_api_clients();
  ASSERT_EQ(again.size(), 4u);
  EXPECT_EQ(again[0].display_name, "tab here");
  EXPECT_EQ(again[0].token_hash, plain);
  EXPECT_EQ(again[3].display_name, "\xff\xfe bad utf8") << "bytes kept as they are";
  // protect_access_verifier returns an empty verifier as it is, so a client without one survives
  // the round trip.
  EXPECT_EQ(again[3].token_hash, "");
}

TEST_F(ApiCredentials, MachineServiceRegistryIsSealedInMachineScope) {
  // Moves the state root to a service path. The scope of sealing follows from where the registry
  // lies, so the same calls now give the machine marker in place of the user one.
  testing::ScopedEnv state{"LOCALAPPDATA",
                           (env.dir / "machine" / "Tamrel" / "Service" / "state").string()};
  IssuedApiClient issued = issue_api_client(node, "s", "agents.read");
  EXPECT_NE(read_file(api_clients_path()).find("\tdpapi-machine-v1:"), std::string::npos);
  EXPECT_TRUE(authenticate_access_token(bearer(issued.access_token), {}).authenticated);
}

TEST_F(ApiCredentials, IssueWithoutScopeWritesNothing) {
  write_api_clients({});
  std::string before = read_file(api_clients_path());
  // Only separators and blanks, so the canonical list is empty and the exception comes before the
  // registry is touched.
  EXPECT_THROW(issue_api_client(node, "s", " , ,, "), std::invalid_argument);
  EXPECT_EQ(read_file(api_clients_path()), before);
}

// A writer killed at random moments leaves a registry that is whole: every row it holds was
// written in the same rewrite (the last display name counts the rows).
TEST_F(ApiCredentials, KilledWriterLeavesAWholeRegistry) {
  // A fixed seed gives the same series of time limits, from 100 to 299 ms, in each run of the
  // test.
  std::mt19937 random(32);
  std::size_t previous = 0;
  for (int round = 0; round < 12; ++round) {
    BoundedProcessOptions options =
        make_bounded_process_options(testing::fixture_program("api_clients_writer"), {},
                                     100 + static_cast<int64_t>(random() % 200));
    run_bounded_process(options);
    // A writer stopped before its first write leaves no file, which is a valid outcome.
    if (!std::filesystem::exists(api_clients_path())) continue;
    std::vector<ApiClientRecord> records = read_api_clients();
    // A kill may lose the rewrite in progress but not rows that an earlier round already found in
    // the file.
    ASSERT_GE(records.size(), previous);
    previous = records.size();
    if (records.empty()) continue;
    std::string count = std::to_string(records.size());
    EXPECT_TRUE(records.back().display_name.starts_with("row " + count + " of " + count));
    EXPECT_EQ(read_file(api_clients_path()).back(), '\n');
  }
  // Without this the test would also pass if no round had ever written a row.
  EXPECT_GT(previous, 0u);
}

TEST(ApiScopes, NormalizeAndAllow) {
  EXPECT_EQ(normalize_scope("  Agents:READ "), "agents.read");
  // "a:x" and "A.X" both normalize to "a.x" and are kept once; the empty entries disappear and the
  // rest is sorted.
  EXPECT_EQ(canonical_scopes("b, a:x ,A.X,,"), "a.x,b");
  EXPECT_TRUE(scopes_allow("agents.read,messages.send", "MESSAGES:SEND"));
  EXPECT_FALSE(scopes_allow("agents.read", ""));
  EXPECT_FALSE(scopes_allow("", "agents.read"));
  // Scopes match as a whole: "agents" does not cover "agents.read".
  EXPECT_FALSE(scopes_allow("agents", "agents.read"));
}

TEST(ApiPairingCheck, HeaderWinsAndComparesExactly) {
  ApiOptions options;
  options.pairing_code = " tpc-aaaaaaaa-bbbbbbbb-cccccccc ";
  HttpRequest request;
  request.body = "{\"pairing_code\":\"tpc-aaaaaaaa-bbbbbbbb-cccccccc\"}";
  EXPECT_TRUE(request_has_valid_pairing_code(request, options));
  // The body still carries the right code, but it is consulted only when the header is empty after
  // trimming.
  request.headers["x-tamrel-pairing-code"] = "wrong";
  EXPECT_FALSE(request_has_valid_pairing_code(request, options)) << "the header wins";
  request.headers["x-tamrel-pairing-code"] = "  tpc-aaaaaaaa-bbbbbbbb-cccccccc  ";
  EXPECT_TRUE(request_has_valid_pairing_code(request, options));
  request.headers["x-tamrel-pairing-code"] = "TPC-AAAAAAAA-BBBBBBBB-CCCCCCCC";
  EXPECT_FALSE(request_has_valid_pairing_code(request, options));
  // A blank setting trims to nothing and counts as no code configured, so the check returns false
  // before it looks at the request, whose body still holds the earlier code.
  options.pairing_code = " ";
  request.headers["x-tamrel-pairing-code"] = " ";
  EXPECT_FALSE(request_has_valid_pairing_code(request, options)) << "no code, no enrollment";
}

}  // namespace
}  // namespace tamrel
