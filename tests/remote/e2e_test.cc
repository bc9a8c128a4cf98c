// The remote client against the real test server on loopback.
#include <fstream>
#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/blake3.h"
#include "remote/connections.h"
#include "remote/remote_client.h"
#include "remote_fixture.h"
#include "test_util/scoped_env.h"
#include "test_util/test_server.h"

namespace fenndb::remote {
namespace {

using fenndb::testing::TestServer;
using Json = nlohmann::json;

// GoogleTest builds a new fixture for each test, so server counters, request log, faults and token
// cache start afresh and the exact counts below hold in any test order.
class RemoteE2E : public ::testing::Test {
 protected:
  // Declared first and therefore destroyed last, after the cache and this fixture's reference to
  // the HTTP client.
  TestServer server;
  JwtCache cache;
  std::shared_ptr<HttpClient> http = testing::app_http();

  // The id picks the token slot: clients made with the same id share one token, and another id
  // gets its own. The cast is there because this method is const and the slot is taken from the
  // cache member.
  RemoteClient client(std::string id = "c1") const {
    return RemoteClient(testing::connection(server.base_url(), server.api_key(), id), http,
                        const_cast<JwtCache&>(cache).slot(id));
  }
  // Requests of the log whose target starts with `prefix`.
  std::vector<Json> logged(std::string_view prefix) const {
    // Matches come back in the order of the server's log and include refused requests, so the size
    // of the result counts attempts and not successes. Since only the prefix is compared, a target
    // with a query string matches its bare path too.
    std::vector<Json> out;
    for (const auto& r : server.requests())
      if (r["target"].get<std::string>().starts_with(prefix)) out.push_back(r);
    return out;
  }
  // Header names are compared without regard to case, and the first match wins. An absent header
  // is nullopt, which differs from one that is present but empty.
  static std::optional<std::string> header(const Json& r, std::string_view name) {
    for (const auto& h : r["headers"])
      if (boost::beast::iequals(h[0].get<std::string>(), name)) return h[1].get<std::string>();
    return std::nullopt;
  }
  // Stores `content` at `path` through the blob path; returns its chunk hash.
  std::string store(const RemoteClient& c, const std::string& path, const std::string& content) {
    // The order matters: the configuration gives the prefix that goes into the chunk hash, the
    // check tells which hashes the server wants, and the commit names the chunks after they were
    // uploaded. EXPECT is used throughout because ASSERT does not compile in a function that
    // returns a value.
    auto config = c.get_blob_config();
    EXPECT_TRUE(config);
    std::string hash = chunk_hash_hex(as_bytes(config->chunk_hash_prefix), as_bytes(content));
    auto check = c.blob_check({hash});
    EXPECT_TRUE(check);
    // Only what the server asks for is uploaded. With an empty list the commit follows at once.
    for (const auto& h : check->needed) EXPECT_TRUE(c.upload_chunk(h, std::make_shared<const std::string>(content)));
    BlobCommitFile f;
    f.path = path;
    f.chunks = {hash};
    f.size = content.size();
    auto commit = c.blob_commit({f});
    EXPECT_TRUE(commit) << commit.error().display();
    return hash;
  }
};

TEST_F(RemoteE2E, TokenExchangedOncePerConnectionAndAgainAfterA401) {
  // a and b share the slot of "c1", while other has the slot of "c2". The expected exchanges are
  // therefore 1 after a and b, then 2 after other.
  auto a = client(), b = client(), other = client("c2");
  ASSERT_TRUE(a.get_blob_config());
  ASSERT_TRUE(b.get_blob_config());
  EXPECT_EQ(server.counter("token_exchanges"), 1u);
  ASSERT_TRUE(other.get_blob_config());
  EXPECT_EQ(server.counter("token_exchanges"), 2u);

  // The clients still hold their tokens; only the server stops accepting them. The next call thus
  // learns of it through a 401.
  server.revoke_tokens();
  ASSERT_TRUE(a.get_blob_config());  // 401, new exchange, retry
  EXPECT_EQ(server.counter("token_exchanges"), 3u);
  ASSERT_TRUE(b.get_blob_config());  // the new token is shared
  EXPECT_EQ(server.counter("token_exchanges"), 3u);
  // The exchange itself must not carry a bearer header, not even the one made while a refused
  // token was still at hand.
  for (const auto& r : logged("/auth/token")) EXPECT_FALSE(header(r, "authorization"));
}

TEST_F(RemoteE2E, TwoRefusalsInARowAreFinal) {
  // Two refusals cover the first try and the retry after the new token, so the call has nothing
  // left to try.
  server.add_fault({{"path", "/blobs/config"}, {"unauthorized_next", 2}});
  auto got = client().get_blob_config();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), ClientError::Kind::UpstreamRejected);
  EXPECT_EQ(got.error().status(), 401);
  // Two requests and two exchanges: one token before the first try, one after its 401. A third
  // request would mean that the retry repeats without end.
  EXPECT_EQ(logged("/blobs/config").size(), 2u);
  EXPECT_EQ(server.counter("token_exchanges"), 2u);
}

TEST_F(RemoteE2E, RedirectsKeepOrDropAuthorization) {
  struct Case { std::string kind; bool keeps; std::string next_prefix; } cases[] = {
      {"relative", true, "/_via/r/blobs/config"},
      {"absolute", true, "/_via/a/blobs/config"},
      {"cross_host", false, "/blobs/config"},
  };
  for (const auto& c : cases) {
    // The log is emptied for each case, so the indexes into hops below start at this case's own
    // requests.
    server.clear_requests();
    server.clear_faults();
    server.add_fault({{"path", "/blobs/config"}, {"exact", true}, {"redirect", c.kind}, {"times", 1}});
    auto got = client().get_blob_config();
    ASSERT_TRUE(got) << c.kind << ": " << got.error().display();
    auto seen = logged(c.next_prefix);
    // The two kept redirects lead to a path of their own, so hops[0] is already the second
    // request. The cross-host one keeps its path, so there hops[0] is the original request and
    // hops[1] the redirected one.
    auto hops = logged(c.kind == "cross_host" ? "/blobs/config" : "/_via/");
    ASSERT_GE(hops.size(), 1u) << c.kind;
    if (c.keeps) {
      EXPECT_TRUE(header(hops[0], "authorization")) << c.kind;
    } else {
      // The hop to localhost went without the header, was refused, and the
      // retry (rule spent) succeeded on 127.0.0.1.
      ASSERT_GE(hops.size(), 3u);
      EXPECT_TRUE(header(hops[0], "authorization"));
      EXPECT_FALSE(header(hops[1], "authorization"));
      EXPECT_EQ(hops[1]["status"], 401);
    }
  }
}

// 303 and 300 are not followed: the caller gets the status itself as an error.
TEST_F(RemoteE2E, SeeOtherAndMultipleChoicesAreReturned) {
  for (int status : {303, 300}) {
    server.clear_faults();
    server.add_fault({{"path", "/blobs/config"}, {"status", status}, {"headers", {{"Location", "/system/info"}}}});
    auto got = client().get_blob_config();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), ClientError::Kind::UpstreamServer);
    EXPECT_EQ(got.error().status(), status);
  }
  // The log is not cleared between the two passes, so this single check covers both statuses.
  EXPECT_TRUE(logged("/system/info").empty());
}

TEST_F(RemoteE2E, RefusedTimedOutAndResetGiveTheRunnersKinds) {
  // The limit stays in force until the end of the test. The delays of 1500 ms below are well
  // beyond its 400 ms, so they time out even on a slow machine.
  testing::ShortLimit limit(std::chrono::milliseconds(400));
  // Nothing is expected to listen on a port that was just found free. The connection has no key
  // and gets a new slot, so the shared token cache plays no part.
  RemoteClient refused(testing::connection("127.0.0.1:" + std::to_string(test::free_port()), std::nullopt),
                       http, new_token_slot());
  auto r = refused.get_blob_config();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ClientError::Kind::UpstreamUnreachable);
  EXPECT_NE(r.error().message().find("connection refused"), std::string::npos) << r.error().message();

  auto c = client();
  // With the token already there, the faults below meet the call under test and not an exchange
  // before it.
  ASSERT_TRUE(c.get_blob_config());  // token in place
  server.add_fault({{"path", "/sync/diff"}, {"delay_ms", 1500}, {"times", 1}});
  auto slow = c.sync_diff(std::nullopt);
  ASSERT_FALSE(slow);
  // A timeout here is of kind Server, while the same delay on the commit below gives
  // UpstreamUnreachable. The kind depends on the call as well as on the failure, so the two must
  // not be merged.
  EXPECT_EQ(slow.error().kind(), ClientError::Kind::Server);
  EXPECT_NE(slow.error().message().find("timed out"), std::string::npos) << slow.error().message();

  // The connection is dropped without an answer, which counts as a broken protocol and not as an
  // unreachable server.
  server.add_fault({{"path", "/blobs/check"}, {"drop", true}, {"times", 1}});
  auto dropped = c.blob_check({"ab"});
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().kind(), ClientError::Kind::UpstreamProtocol) << dropped.error().message();

  server.add_fault({{"path", "/blobs/commit"}, {"delay_ms", 1500}, {"times", 1}});
  auto commit = c.blob_commit({});
  ASSERT_FALSE(commit);
  EXPECT_EQ(commit.error().kind(), ClientError::Kind::UpstreamUnreachable);
  EXPECT_TRUE(commit.error().message().starts_with("couldn't reach engine for /blobs/commit: ")) << commit.error().message();
}

TEST_F(RemoteE2E, StrictReadersRefuseWhatTheRecordsRefuse) {
  // A negative size, text after the object and a missing field. All arrive with status 200, so the
  // refusal can only come from reading the body.
  struct Case { std::string path; std::string body; } cases[] = {
      {"/blobs/config", R"({"hash_algorithm":"blake3","chunk_size":-1,"chunk_hash_prefix":"p"})"},
      {"/blobs/config", R"({"hash_algorithm":"blake3","chunk_size":1,"chunk_hash_prefix":"p"} x)"},
      {"/blobs/config", R"({"hash_algorithm":"blake3","chunk_size":1})"},
  };
  for (const auto& c : cases) {
    // These rules have no "times" entry, so they are removed before the next one is added for the
    // same path.
    server.clear_faults();
    server.add_fault({{"path", c.path}, {"status", 200}, {"body", c.body}});
    auto got = client().get_blob_config();
    ASSERT_FALSE(got) << c.body;
    EXPECT_EQ(got.error().kind(), ClientError::Kind::UpstreamProtocol);
    EXPECT_EQ(got.error().message(), "blob_config parse: error decoding response body");
  }
  server.clear_faults();
  // This body is well-formed JSON but not accepted as a diff, so the reader does not fill gaps
  // with empty lists.
  server.add_fault({{"path", "/sync/diff"},
                    {"status", 200},
                    {"body", R"({"root_hash":"r","changes":{"files_added":[],"files_modified":[],"files_deleted":[],"symlinks_added":[],"symlinks_modified":[]}})"}});
  auto diff = client().sync_diff(std::nullopt);
  ASSERT_FALSE(diff);
  EXPECT_EQ(diff.error().message(), "failed to parse sync/diff response: error decoding response body");

  server.clear_faults();
  // "QQ" lacks its padding. The answer parses, so the fault belongs to the decoding step and names
  // the chunk's hash.
  server.add_fault({{"path", "/sync/chunks"}, {"status", 200}, {"body", R"({"chunks":[{"hash":"h","data":"QQ"}]})"}});
  auto chunks = client().fetch_chunks({"h"}, 4);
  // fetch_chunks returns a struct with chunks and an optional error instead of a Result, so here a
  // set error means failure.
  ASSERT_TRUE(chunks.error);
  EXPECT_EQ(chunks.error->message(), "sync_chunks base64 decode h: invalid standard padded Base64");
}

TEST_F(RemoteE2E, PushThenPullRoundTrip) {
  auto c = client();
  std::string content = "hello, remote world";
  std::string hash = store(c, "/docs/a.txt", content);

  // Without a root hash the diff starts from nothing and lists the whole tree, here the one stored
  // file.
  auto diff = c.sync_diff(std::nullopt);
  ASSERT_TRUE(diff) << diff.error().display();
  ASSERT_EQ(diff->changes.files_added.size(), 1u);
  EXPECT_EQ(diff->changes.files_added[0].path, "/docs/a.txt");
  auto fetched = c.fetch_chunks(diff->changes.files_added[0].chunk_hashes, 262144);
  ASSERT_FALSE(fetched.error) << fetched.error->display();
  ASSERT_EQ(fetched.chunks.size(), 1u);
  EXPECT_EQ(fetched.chunks[0].hash, hash);
  EXPECT_EQ(std::string(fetched.chunks[0].data.begin(), fetched.chunks[0].data.end()), content);

  // Asking again from the root hash just received has to give no added files; this is how a client
  // avoids fetching everything again.
  auto again = c.sync_diff(diff->root_hash);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->changes.files_added.empty());
  auto seen = logged("/sync/diff");
  // The later request carries the hash as a string. The first one, below, sends an explicit null
  // and does not leave the key out.
  EXPECT_EQ(seen.back()["body"], Json({{"since_root_hash", diff->root_hash}}).dump());
  EXPECT_EQ(seen.front()["body"], R"({"since_root_hash":null})");
}

TEST_F(RemoteE2E, ChunkFetchSlices) {
  // 2001 hashes go out in two requests, so a slice holds fewer than 2001 of these small chunks.
  // The hashes are all equal, which also shows that repeats are not merged, since a single hash
  // would fit in one request.
  std::vector<std::string> hashes(2001, std::string(64, 'a'));
  auto c = client();
  auto fetched = c.fetch_chunks(hashes, 1024);
  EXPECT_FALSE(fetched.error);
  EXPECT_EQ(server.counter("sync_chunk_requests"), 2u);
  EXPECT_TRUE(c.fetch_chunks({}, 1024).chunks.empty());
  // An empty list makes no request, so the counter stands still.
  EXPECT_EQ(server.counter("sync_chunk_requests"), 2u);
  (void)c.fetch_chunks(std::vector<std::string>(40, std::string(64, 'b')), 4ull << 20);  // 16 per request
  // 40 hashes at 16 per request make 16, 16 and 8, so three requests on top of the two before.
  EXPECT_EQ(server.counter("sync_chunk_requests"), 5u);
  (void)c.blob_check(std::vector<std::string>(513, std::string(64, 'c')));
  // One hash more than 512 needs a second check request.
  EXPECT_EQ(server.counter("blob_checks"), 2u);
}

TEST_F(RemoteE2E, FilesRenameQueryLinksAndDelete) {
  auto c = client();
  std::string content = "0123456789";
  // The space in the name makes the tests below depend on percent encoding in the request target.
  store(c, "/docs/a b.txt", content);
  auto config = c.get_blob_config();
  ASSERT_TRUE(config);
  // The query compares the hash of the plain content. The chunk hash from store() has the server's
  // prefix mixed in and would not match.
  std::string content_hash = to_hex(blake3(as_bytes(content)));

  auto listing = c.list_remote_directory("/docs", 50, std::nullopt);
  ASSERT_TRUE(listing) << listing.error().display();
  ASSERT_EQ(listing->items.size(), 1u);
  EXPECT_EQ(logged("/files/docs?limit=50").size(), 1u);
  auto browse = c.browse_connection("docs");
  ASSERT_TRUE(browse) << browse.error().display();
  EXPECT_EQ(browse->size(), 1u);

  std::string streamed;
  // A byte range includes both ends, so 2-4 covers three bytes, the digits 2, 3 and 4. The
  // callback may get them in several blocks and therefore appends; returning true asks for more.
  auto dl = c.download_remote_file("/docs/a b.txt", "bytes=2-4", [&](const HttpResponse&, std::string_view b) {
    streamed += b;
    return true;
  });
  ASSERT_TRUE(dl) << dl.error().display();
  EXPECT_EQ(dl->status, 206);
  EXPECT_EQ(streamed, "234");

  // The doubled slash at the front is reduced to one on the way out, as the logged target below
  // shows.
  ASSERT_TRUE(c.rename_remote_path("//docs/a b.txt", "/archive/a.txt"));
  auto renamed = logged("/files/docs/a%20b.txt");
  // The download above used the same target, so the log is narrowed to PATCH before counting.
  std::erase_if(renamed, [](const Json& r) { return r["method"] != "PATCH"; });
  ASSERT_EQ(renamed.size(), 1u);
  EXPECT_EQ(renamed[0]["method"], "PATCH");
  EXPECT_EQ(renamed[0]["body"], R"({"to":"/archive/a.txt"})");
  auto missing = c.rename_remote_path("/docs/none", "/x");
  ASSERT_FALSE(missing);
  // The message names the paths as the caller gave them, not in their encoded form.
  EXPECT_EQ(missing.error().message(), "remote returned HTTP 404 Not Found for rename /docs/none to /x");

  auto q = c.query_hashes("/archive", "/archive/a.txt", content_hash);
  ASSERT_TRUE(q) << q.error().display();
  EXPECT_TRUE(*q);
  // A hash that does not match is a successful answer of false. Callers can thus tell "not the
  // same file" from "could not ask".
  auto wrong = c.query_hashes("/archive", "/archive/a.txt", std::string(64, '0'));
  ASSERT_TRUE(wrong);
  EXPECT_FALSE(*wrong);
  // The whole body is compared as text, so the order of the keys counts. Path and hash stand under
  // "and", and the limit of 1 suffices because only existence is asked.
  EXPECT_EQ(logged("/files/query").at(0)["body"],
            R"({"limit":1,"path":"/archive","select":["@path"],"where":{"and":[{"field":"@path","op":"eq","value":"/archive/a.txt"},{"field":"@hash","op":"eq","value":")" +
                content_hash + R"("}]}})");

  // The quotes in the target have to survive the way to the server and back unchanged.
  ASSERT_TRUE(c.create_remote_symlink("/links/l", "../archive/\"a\".txt"));
  auto target = c.inspect_remote_symlink("/links/l");
  ASSERT_TRUE(target) << target.error().display();
  EXPECT_EQ(*target, std::optional<std::string>("../archive/\"a\".txt"));
  auto none = c.inspect_remote_symlink("/links/none");
  // A missing link is not an error: the result succeeds and holds an empty optional.
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  // A line break cannot stand in a header value, so building the request fails. The empty log
  // below proves that nothing was sent.
  auto bad_link = c.create_symlink_via_header("/links/x", "a\nb");
  ASSERT_FALSE(bad_link);
  EXPECT_TRUE(bad_link.error().message().starts_with("create_symlink_via_header send: builder error"))
      << bad_link.error().message();
  EXPECT_TRUE(logged("/files/links/x").empty());

  ASSERT_TRUE(c.delete_remote_file("/archive/a.txt"));
  // Deleting is not silently repeatable: the second call reports the server's 404.
  auto gone = c.delete_remote_file("/archive/a.txt");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "remote returned HTTP 404 Not Found for DELETE /archive/a.txt");
}

TEST_F(RemoteE2E, StreamedUploadAndItsFailures) {
  auto c = client();
  ASSERT_TRUE(c.get_blob_config());
  int blocks = 0;
  UploadBody body;
  // Returning 0 ends the body. Calls 0 to 9 deliver up to 4096 bytes each and the eleventh returns
  // 0. A further call would deliver data again, so the client must not read on after the end.
  body.stream = [&](char* buf, size_t cap) -> Result<size_t, std::string> {
    if (blocks++ == 10) return size_t{0};
    size_t n = std::min<size_t>(cap, 4096);
    std::memset(buf, 'x', n);
    return n;
  };
  ASSERT_TRUE(c.upload_file_stream("/up/big.bin", std::move(body), "application/octet-stream"));
  auto put = logged("/files/up/big.bin");
  ASSERT_EQ(put.size(), 1u);
  EXPECT_EQ(header(put[0], "content-type"), "application/octet-stream");
  // A stream has no known length, so the body goes out chunked and not with a content length.
  EXPECT_EQ(header(put[0], "transfer-encoding"), "chunked");

  // A body with neither bytes nor stream uploads an empty file. Without a media type the header is
  // left out and not sent empty.
  UploadBody empty;
  ASSERT_TRUE(c.upload_file_stream("/up/empty", std::move(empty), std::nullopt));
  EXPECT_FALSE(header(logged("/files/up/empty").at(0), "content-type"));

  // The error text inside the JSON body is what reaches the user, behind the path that was
  // refused.
  server.add_fault({{"path", "/files/up/too"}, {"status", 413}, {"body", R"({"error":"too large"})"}});
  // Passed by name and not moved, because the same body serves the second upload below.
  UploadBody small{std::make_shared<const std::string>("abc"), {}};
  auto refused = c.upload_file_stream("/up/too", small, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ClientError::Kind::UpstreamRejected);
  EXPECT_EQ(refused.error().message(), "engine refused /up/too: too large");

  server.revoke_tokens();  // a 401 is final for the upload and the token stays
  auto unauthorized = c.upload_file_stream("/up/x", small, std::nullopt);
  ASSERT_FALSE(unauthorized);
  EXPECT_EQ(unauthorized.error().status(), 401);
  // A single request, in contrast to get_blob_config, which exchanges the token and tries again
  // after a 401.
  EXPECT_EQ(logged("/files/up/x").size(), 1u);
  EXPECT_TRUE(cache.slot("c1")->token);
}

TEST_F(RemoteE2E, FileAndShareRoutesRequests) {
  auto c = client();
  // The name mixes a space with a two-byte UTF-8 letter. In targets they become %20 and %C3%A4
  // while the slashes stay, and in JSON bodies the text goes out as it is.
  store(c, "/my docs/\xC3\xA4.txt", "abc");
  auto search = c.search_remote_files("/", "txt", 5000, std::nullopt);
  ASSERT_TRUE(search) << search.error().display();
  // The requested 5000 is cut to 1000, and the offset that was not given is sent as 0.
  EXPECT_EQ(logged("/files/search").at(0)["body"], R"({"limit":1000,"offset":0,"path":"/","query":"txt"})");

  ASSERT_TRUE(c.list_shares("/my docs/\xC3\xA4.txt"));
  EXPECT_EQ(logged("/files/shares?path=/my%20docs/%C3%A4.txt").size(), 1u);
  ASSERT_TRUE(c.fetch_deleted("/my docs/\xC3\xA4.txt"));
  EXPECT_EQ(logged("/files/deleted?path=/my%20docs/%C3%A4.txt").size(), 1u);
  auto link = c.create_share_link(Json{{"path", "/my docs"}, {"base_url", "http://portal"}});
  ASSERT_TRUE(link) << link.error().display();
  ASSERT_TRUE(c.list_share_users());
  ASSERT_TRUE(c.list_share_groups());
  ASSERT_TRUE(c.fetch_snapshots());
  ASSERT_TRUE(c.create_snapshot("s1"));
  ASSERT_TRUE(c.fetch_version_history("//my docs/\xC3\xA4.txt"));
  EXPECT_EQ(logged("/versions/history/my%20docs/%C3%A4.txt").size(), 1u);
  ASSERT_TRUE(c.copy_files({"/my docs/\xC3\xA4.txt"}, "/copy"));
  EXPECT_EQ(logged("/files/copy").at(0)["body"], R"({"destination":"/copy","paths":["/my docs/ä.txt"]})");

  // The path comes without a leading slash and the query separately; the client joins them into
  // one target.
  auto proxied = c.proxy_get("system/info", "x=1");
  ASSERT_TRUE(proxied);
  EXPECT_EQ(proxied->status, 200);
  EXPECT_EQ(logged("/system/info?x=1").size(), 1u);
  // The proxy hands on the status as it is: a 404 is a successful call with status 404, not a
  // client error.
  auto proxied404 = c.proxy_get("files/none", std::nullopt);
  ASSERT_TRUE(proxied404);
  EXPECT_EQ(proxied404->status, 404);

  auto portal = c.portal_link("/a b");
  ASSERT_TRUE(portal) << portal.error().display();
  EXPECT_TRUE(portal->starts_with(server.base_url() + "/?token="));
  EXPECT_TRUE(portal->ends_with("&page=files&path=/a%20b"));
  EXPECT_FALSE(cache.slot("c1")->token == std::optional<std::string>(portal->substr(portal->find('=') + 1)));
}

TEST_F(RemoteE2E, EventStreamDeliversFramesAsTheyCome) {
  auto c = client();
  ASSERT_TRUE(c.get_blob_config());
  std::string seen;
  // open_event_stream blocks this thread, so the event has to come from another one. It waits
  // until the server counts an open stream, at most 50 times 20 ms or one second, and then
  // publishes in any case.
  std::thread publisher([&] {
    for (int i = 0; i < 50 && server.counter("event_streams_open") == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    server.publish_event({{"event_type", "entries_created"}, {"entries", {{{"path", "/Team Docs/x"}}}}});
  });
  // Blocks need not match events, so they are collected and the search runs over everything
  // received so far. Returning false ends the stream, and that counts as success.
  auto stream = c.open_event_stream("/Team Docs", [&](const HttpResponse&, std::string_view block) {
    seen += block;
    return seen.find("entries_created") == std::string::npos;  // stop after the first event
  });
  // Joined before the first ASSERT: a failing ASSERT returns from the test, and destroying a
  // thread that is still joinable ends the whole process.
  publisher.join();
  ASSERT_TRUE(stream) << stream.error().display();
  EXPECT_NE(seen.find("/Team Docs/x"), std::string::npos);
  EXPECT_EQ(logged("/system/events?events=entries_created,entries_deleted&path_prefix=/Team%20Docs").size(), 1u);

  server.add_fault({{"path", "/system/events"}, {"status", 503}, {"body", R"({"error":"starting"})"}});
  // The callback would accept everything, yet the call fails: an error status is reported from its
  // body and does not count as a stream.
  auto failed = c.open_event_stream("/", [](const HttpResponse&, std::string_view) { return true; });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ClientError::Kind::UpstreamServer);
  EXPECT_EQ(failed.error().message(), "engine failed for /system/events: starting");
}

TEST_F(RemoteE2E, ConnectionTest) {
  records::ClientConfig config;
  // The extra slashes at the end of the address must not reach the request target; the log check
  // below looks for a plain /system/health.
  config.connections.push_back(testing::connection(server.base_url() + "///", server.api_key(), "ok"));
  config.connections.push_back(testing::connection(server.base_url(), "wrong-key", "bad"));
  auto source = [&]() -> client::ClientResult<records::ClientConfig> { return config; };
  auto ok = test_connection(source, "ok");
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->success);
  EXPECT_EQ(ok->message, "connected (HTTP 200)");
  EXPECT_TRUE(ok->latency_ms);
  // The health route takes any key: the key is proven by its exchange.
  EXPECT_EQ(server.counter("token_exchanges"), 1u);
  auto health = logged("/system/health");
  ASSERT_EQ(health.size(), 1u);
  // The health request carries the API key itself and not the token from the exchange.
  EXPECT_EQ(header(health[0], "authorization"), "Bearer " + server.api_key());
  auto bad = test_connection(source, "bad");
  // A rejected key is a completed test with a negative outcome: the result succeeds, success is
  // false and the latency is still given.
  ASSERT_TRUE(bad);
  EXPECT_FALSE(bad->success);
  EXPECT_EQ(bad->message, "API key rejected (HTTP 401)");
  EXPECT_TRUE(bad->latency_ms);
  // Ids are compared by exact case. An unknown id is an error of the call itself, since there is
  // nothing to test.
  EXPECT_EQ(test_connection(source, "OK").error(), ClientError::not_found("connection not found: OK"));
}

// Resident sizes of this process in MiB, from /proc/self/status.
uint64_t rss_field_mb(std::string_view field) {
  // A line looks like "VmRSS: 204800 kB". The number is read after the field name, skipping blanks
  // and stopping at the unit, and 204800 / 1024 gives 200. A missing field or file gives 0.
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(field)) return std::stoull(line.substr(field.size())) / 1024;
  return 0;
}

// What a test adds to the process's peak: earlier tests of the same process
// raised it, so the peak is reset to the current size first.
class PeakGrowth {
 public:
  PeakGrowth() {
    // On Linux, writing 5 here resets the peak to the current resident size. The temporary stream
    // is closed, and so flushed, at the end of this statement, before the starting size is read.
    std::ofstream("/proc/self/clear_refs") << "5";
    start_ = rss_field_mb("VmRSS:");
  }
  uint64_t mb() const {
    const uint64_t peak = rss_field_mb("VmHWM:");
    // The values are unsigned, so a peak below the start is reported as 0 and does not wrap to a
    // huge number.
    return peak > start_ ? peak - start_ : 0;
  }

 private:
  uint64_t start_ = 0;
};

TEST_F(RemoteE2E, EndlessAnswersEndAtTheirCapsWithAClearError) {
  // Taken before the client and its requests, so what they allocate counts as growth.
  const PeakGrowth growth;
  fenndb::test::ScopedEnv env;
  // 8 << 20 is 8388608, the figure expected in the sync/diff error below.
  env.set(kDiffBodyCapEnv, std::to_string(8ull << 20));
  auto c = client();
  ASSERT_TRUE(c.get_blob_config());
  const std::string hash(64, 'a');
  struct Case {
    std::string path;
    // Gives the error message, or nullopt on success. This evens out the calls that return a
    // Result and fetch_chunks, which carries its error in a field.
    std::function<std::optional<std::string>()> call;
    std::string error;
  };
  // The lambdas refer to c and hash of this test, which outlive the list. Caps that depend on the
  // request are computed with the client's own function and arguments, so one chunk of 262144
  // bytes has its own limit.
  const std::vector<Case> cases = {
      {"/sync/diff", [&] { auto r = c.sync_diff(std::nullopt); return r ? std::nullopt : std::optional(r.error().message()); },
       "response body exceeds 8388608 bytes"},
      {"/sync/chunks", [&] { auto r = c.fetch_chunks({hash}, 262144); return r.error ? std::optional(r.error->message()) : std::nullopt; },
       fmt::format("response body exceeds {} bytes", chunk_fetch_body_cap(1, 262144))},
      {"/blobs/check", [&] { auto r = c.blob_check({hash}); return r ? std::nullopt : std::optional(r.error().message()); },
       fmt::format("response body exceeds {} bytes", kBlobCheckBodyCap)},
      {"/blobs/config", [&] { auto r = c.get_blob_config(); return r ? std::nullopt : std::optional(r.error().message()); },
       fmt::format("response body exceeds {} bytes", kSmallAnswerCap)},
      {"/files/query", [&] { auto r = c.query_hashes("/", "/a", hash); return r ? std::nullopt : std::optional(r.error().message()); },
       fmt::format("response body exceeds {} bytes", kSmallAnswerCap)},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.path);
    server.clear_faults();
    server.add_fault({{"path", k.path}, {"endless", true}, {"body", R"({"changes":[)"}});
    auto error = k.call();
    ASSERT_TRUE(error);
    // The text is searched for and not compared whole, since the calls may put their own context
    // around it.
    EXPECT_NE(error->find(k.error), std::string::npos) << *error;
  }
  // Covers all five answers together. Reading an endless body without a cap would push the peak
  // past this or never return.
  EXPECT_LT(growth.mb(), 100u);
}

TEST_F(RemoteE2E, EndlessErrorBodiesAreCutAndTheStatusReported) {
  const PeakGrowth growth;
  auto c = client();
  ASSERT_TRUE(c.get_blob_config());
  server.add_fault({{"path", "/sync/diff"}, {"status", 500}, {"endless", true}});
  auto diff = c.sync_diff(std::nullopt);
  ASSERT_FALSE(diff);
  // The start of the body is quoted after the status, which helps with a real server's error text;
  // the limit below keeps the quoted part short.
  EXPECT_TRUE(diff.error().message().starts_with("sync/diff returned HTTP 500 Internal Server Error: \"x\",\"x\","))
      << diff.error().message().substr(0, 200);
  EXPECT_LE(diff.error().message().size(), 600u);

  server.add_fault({{"path", "/files/big"}, {"status", 500}, {"endless", true}});
  // The download message leaves the body out, and the endless error body must not keep the call
  // from returning.
  auto download = c.download_remote_file("/big", std::nullopt, [](const HttpResponse&, std::string_view) { return true; });
  ASSERT_FALSE(download);
  EXPECT_EQ(download.error().message(), "remote returned HTTP 500 Internal Server Error for /big");

  server.add_fault({{"path", "/system/events"}, {"status", 500}, {"endless", true}});
  auto stream = c.open_event_stream("/", [](const HttpResponse&, std::string_view) { return true; });
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error().kind(), ClientError::Kind::UpstreamServer);
  EXPECT_LT(growth.mb(), 100u);
}

// The cap is bounded from both sides: too low would refuse honest answers, too high would no
// longer protect memory.
TEST(ChunkFetchCap, AFullSliceOfFullChunksFits) {
  for (uint64_t chunk_size : {1024ull, 262144ull, 4ull << 20, 100ull << 20}) {
    SCOPED_TRACE(chunk_size);
    const size_t slice = chunk_fetch_slice_size(chunk_size);
    // The largest honest answer: every chunk full, Base64 of it, the hash beside.
    const uint64_t b64 = (chunk_size + 2) / 3 * 4;
    // For chunks of 1024 bytes the Base64 text takes 1026 / 3 * 4 = 1368 characters, and with 64
    // for the hash and 32 for keys and punctuation an entry comes to 1464. The real punctuation of
    // an entry is 22 characters, so there is a little room.
    const uint64_t honest = 16 + slice * (b64 + 64 + 32);
    EXPECT_GE(chunk_fetch_body_cap(slice, chunk_size), honest);
    // The cap may exceed the largest honest answer by an eighth plus 1 MiB. The fixed part leaves
    // room for small answers, where an eighth would be very little.
    EXPECT_LE(chunk_fetch_body_cap(slice, chunk_size), honest + honest / 8 + (1 << 20));
  }
}

}  // namespace
}  // namespace fenndb::remote
