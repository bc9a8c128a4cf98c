/*
 * Sends requests through HttpClient to scripted loopback servers and checks both ends: what the
 * server recorded and what the caller got back. Failures are followed from the client's own error
 * kind through transport_error to the error kind callers see. The rest covers the wire form of
 * bodies and headers, connection reuse, streaming in both directions and the cap on answer size.
 * An HTTP error status is still a successful send; an error result means the exchange itself
 * failed or was refused.
 */
#include "remote/http_client.h"

#include <gtest/gtest.h>

#include "remote/upstream_error.h"
#include "remote_fixture.h"

namespace fenndb::remote {
namespace {

using testing::Reply;
using testing::ScriptServer;
using testing::SeenRequest;

TEST(HttpClient, RefusedResetAndStalledGiveTheRunnersPhrases) {
  // The short limit keeps the stalled case from holding up the test.
  HttpClient client(HttpClientOptions{.timeout = std::chrono::milliseconds(300)});
  ScriptServer reset([](const SeenRequest&) { return Reply::close(); });
  ScriptServer stall([](const SeenRequest&) { return Reply::stall(); });
  // Pairs a failure with the client's kind, the kind after transport_error and a phrase in the
  // description. Refused and stalled map to unreachable, while a server that takes the request and
  // closes maps to a protocol error.
  struct Case {
    std::string url;
    HttpError::Kind kind;
    ClientError::Kind variant;
    std::string phrase;
  } cases[] = {
      {"http://127.0.0.1:" + std::to_string(test::free_port()) + "/x", HttpError::Kind::kConnect,
       ClientError::Kind::UpstreamUnreachable, "connection refused"},
      {stall.url() + "/x", HttpError::Kind::kTimeout, ClientError::Kind::UpstreamUnreachable, "timed out"},
      {reset.url() + "/x", HttpError::Kind::kSend, ClientError::Kind::UpstreamProtocol, "connection"},
  };
  for (const auto& c : cases) {
    HttpRequest req;
    req.url = c.url;
    auto got = client.send(req);
    ASSERT_FALSE(got) << c.url;
    EXPECT_EQ(got.error().kind, c.kind) << got.error().description();
    EXPECT_NE(got.error().description().find(c.phrase), std::string::npos) << got.error().description();
    EXPECT_EQ(transport_error(got.error(), "/ctx").kind(), c.variant);
  }
}

TEST(HttpClient, HeaderValuesWithLineBreaksAreRefusedBeforeSending) {
  ScriptServer server;
  HttpClient client;
  // The third value passes its length, 3, explicitly. Built from the literal alone, the string
  // would end at the NUL and be a plain "a", which is a valid value.
  for (std::string bad : {std::string("a\r\nX-Injected: 1"), std::string("a\nb"), std::string("a\0b", 3)}) {
    HttpRequest req;
    req.url = server.url() + "/x";
    req.set_header("X-Fenn-Symlink", bad);
    auto got = client.send(req);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, HttpError::Kind::kBuilder);
    EXPECT_EQ(got.error().description().find(bad), std::string::npos);  // the value is never quoted
  }
  HttpRequest bad_name;
  bad_name.url = server.url() + "/x";
  bad_name.set_header("Bad Name", "v");
  EXPECT_FALSE(client.send(bad_name));
  // Nothing was recorded for the bad values or the bad name, so the refusal comes before a request
  // is written.
  EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClient, WireFormOfBodiesAndHeaders) {
  ScriptServer server([](const SeenRequest& r) { return Reply::json(200, R"({"m":")" + r.method + R"("})"); });
  HttpClient client;
  HttpRequest raw;
  raw.method = "PUT";
  raw.url = server.url() + "/raw";
  raw.body = std::make_shared<const std::string>("bytes");
  ASSERT_TRUE(client.send(raw));

  HttpRequest json;
  json.method = "PATCH";
  json.url = server.url() + "/json";
  // Also supplies the JSON content type checked below; a body assigned directly, as in `raw`, gets
  // none.
  json.set_json_body(R"({"to":"/b"})");
  json.set_header("X-Empty", "");
  ASSERT_TRUE(client.send(json));

  HttpRequest del;
  del.method = "DELETE";
  del.url = server.url() + "/del";
  ASSERT_TRUE(client.send(del));

  int blocks = 0;
  HttpRequest streamed;
  streamed.method = "PUT";
  streamed.url = server.url() + "/stream";
  // Called again until it returns 0, which ends the body. Three blocks of up to 4 bytes make the
  // 12 bytes expected below, and `cap` bounds what may be written into `buf`.
  streamed.body_stream = [&](char* buf, size_t cap) -> Result<size_t, std::string> {
    if (blocks == 3) return size_t{0};
    ++blocks;
    size_t n = std::min<size_t>(cap, 4);
    std::memcpy(buf, "abcd", n);
    return n;
  };
  ASSERT_TRUE(client.send(streamed));

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].body, "bytes");
  EXPECT_FALSE(seen[0].has("content-type"));  // raw bytes carry no type
  EXPECT_EQ(seen[1].method, "PATCH");
  EXPECT_EQ(seen[1].header("content-type"), "application/json");
  EXPECT_TRUE(seen[1].has("x-empty"));
  EXPECT_EQ(seen[1].body, R"({"to":"/b"})");
  EXPECT_EQ(seen[2].method, "DELETE");
  EXPECT_EQ(seen[2].body, "");
  // The total length of a streamed body is not known beforehand, so it goes out chunked.
  EXPECT_TRUE(seen[3].chunked);
  EXPECT_EQ(seen[3].body, "abcdabcdabcd");
}

TEST(HttpClient, FailingBodyStreamIsASendFailure) {
  ScriptServer server;
  HttpClient client;
  HttpRequest req;
  req.method = "PUT";
  req.url = server.url() + "/s";
  // An error from the source aborts the send. It counts as a send failure, like a dropped
  // connection, and must not look like a body that ended normally.
  req.body_stream = [](char*, size_t) -> Result<size_t, std::string> { return unexpected(std::string("disk gone")); };
  auto got = client.send(req);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, HttpError::Kind::kSend);
  EXPECT_EQ(transport_error(got.error(), "/s").kind(), ClientError::Kind::UpstreamProtocol);
}

TEST(HttpClient, KeepsConnectionsAlive) {
  ScriptServer server([](const SeenRequest&) { return Reply::json(200, "{}"); });
  HttpClient client;
  for (int i = 0; i < 20; ++i) {
    HttpRequest req;
    req.url = server.url() + "/n";
    auto got = client.send(req);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, 200);
  }
  // Both sides must agree: the server accepted one connection for the 20 requests, and the client
  // opened one.
  EXPECT_EQ(server.connections(), 1u);
  EXPECT_EQ(client.connections_opened(), 1u);
}

TEST(HttpClient, BodySinkStreamsOnlySuccessBodies) {
  ScriptServer server([](const SeenRequest& r) {
    if (r.target == "/ok") return Reply{200, {}, std::string(100'000, 'z')};
    return Reply{500, {}, "broken"};
  });
  HttpClient client;
  size_t streamed = 0;
  HttpRequest req;
  req.url = server.url() + "/ok";
  req.body_sink = [&](const HttpResponse& head, std::string_view block) {
    // Also guards the second send below, which reuses this sink: the check would fail if the 500
    // were streamed.
    EXPECT_EQ(head.status, 200);
    streamed += block.size();
    return true;
  };
  auto ok = client.send(req);
  ASSERT_TRUE(ok);
  EXPECT_EQ(streamed, 100'000u);
  // Bytes given to the sink are not kept a second time in the response.
  EXPECT_TRUE(ok->body.empty());

  req.url = server.url() + "/err";
  auto err = client.send(req);
  ASSERT_TRUE(err);
  // With the sink still set, an error body is collected in the response, where the caller can read
  // its text.
  EXPECT_EQ(err->body, "broken");
}

}  // namespace
}  // namespace fenndb::remote

namespace fenndb::remote {
namespace {

// Room made ahead for an answer without a length still ends at the cap.
TEST(HttpClient, ChunkedAnswerWithReservedRoomIsWholeOrRefusedAtItsCap) {
  ScriptServer server([](const SeenRequest&) {
    Reply r;
    r.fault = Reply::Fault::kRaw;
    // Two chunks of 5 and 6 bytes, then the closing 0: 11 bytes of content, with no length
    // announced in the head.
    r.raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n";
    return r;
  });
  HttpClient client;
  // The cap is inclusive: 11 bytes pass a cap of 11 and fail a cap of 10. An empty `body` marks
  // the case that must be refused.
  struct Case {
    uint64_t cap;
    std::optional<std::string> body;
  } cases[] = {{100, "hello world"}, {11, "hello world"}, {10, std::nullopt}};
  for (const auto& c : cases) {
    HttpRequest req;
    req.url = server.url() + "/sync/chunks";
    req.max_body = c.cap;
    req.reserve_max_body = true;
    auto got = client.send(req);
    if (c.body) {
      ASSERT_TRUE(got) << c.cap << ": " << got.error().description();
      EXPECT_EQ(got->body, *c.body);
    } else {
      // Going over the cap fails the whole call; the caller never gets a shortened body.
      ASSERT_FALSE(got) << c.cap;
      EXPECT_NE(got.error().description().find("response body exceeds 10 bytes"), std::string::npos)
          << got.error().description();
    }
  }
}

}  // namespace
}  // namespace fenndb::remote
