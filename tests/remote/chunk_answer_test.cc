/*
 * Holds read_chunk_answer to the same results as the reference reader by giving both the same
 * bodies and comparing each with a written-out answer. Results are flattened to one string, with
 * chunks in the order of the answer or a single fault, so order, repeats and the choice of fault
 * are all compared. A last test sends one large chunk and a short one through read_chunk_answer
 * alone and checks the bytes.
 */
#include "remote/chunk_answer.h"

#include <gtest/gtest.h>

#include "platform/base64.h"
#include "platform/base64_reference.h"
#include "records/server_records.h"
#include "remote/chunk_answer_reference.h"

namespace fenndb::remote {
namespace {

using testing::reference_read_chunk_answer;

// Lets decoded bytes be compared and printed as text; the string takes its length from the
// iterators, so zero bytes are kept.
std::string bytes_text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// "hash=bytes" per chunk, or the fault.
std::string outcome(const Result<std::vector<FetchedChunk>, std::string>& r) {
  // The semicolon closes each chunk, so an empty chunk still shows, as "cd=;", while an answer
  // without chunks gives an empty string.
  if (!r) return "fault: " + r.error();
  std::string s;
  for (const auto& c : r.value()) s += c.hash + "=" + bytes_text(c.data) + ";";
  return s;
}

// The description comes from HttpError, so rewording it there does not break these rows. Every
// malformed body gives this one text, without a field or position.
const std::string kParse = "fault: sync_chunks parse: " + HttpError::decode().description();

TEST(ChunkAnswer, ReadsAsTheGenericReaderDoes) {
  // "QQ==" holds 010000 010000, whose first eight bits are 'A' and whose last four are zero.
  // "QR==" ends in 0001 instead, and such leftover bits are refused. A parse fault beats a Base64
  // fault found earlier in the body, so a decoding fault cannot be reported before the end has
  // been checked. Data may also come before its hash, and the fault still has to name that hash.
  struct Case {
    std::string body;
    std::string want;
  } cases[] = {
      // The plain shape, read in one pass.
      {R"({"chunks":[]})", ""},
      {R"({"chunks":[{"hash":"ab","data":"QQ=="}]})", "ab=A;"},
      {R"({"chunks":[{"hash":"ab","data":"QUJD"},{"hash":"cd","data":""}]})", "ab=ABC;cd=;"},
      {R"({"chunks":[{"data":"QUI=","hash":"ab"}]})", "ab=AB;"},
      {" \r\n\t{ \"chunks\" : [ { \"hash\" : \"a b\" , \"data\" : \"QQ==\" } ] } \n", "a b=A;"},
      {R"({"chunks":[{"hash":"x","data":"QQ=="},{"hash":"x","data":"QUI="}]})", "x=A;x=AB;"},
      // Other shapes the generic reader takes.
      {R"({"chunks":[{"hash":"a\u0062","data":"QQ=="}]})", "ab=A;"},
      {R"({"chunks":[{"hash":"ab","data":"Q\u0051=="}]})", "ab=A;"},
      {R"({"chunks":[{"hash":"ab","data":"QQ==","size":1}]})", "ab=A;"},
      {R"({"root":1,"chunks":[{"hash":"ab","data":"QQ=="}]})", "ab=A;"},
      {R"({"chunks":[["ab","QQ=="]]})", "ab=A;"},
      {R"([[{"hash":"ab","data":"QQ=="}]])", "ab=A;"},
      {"{\"chunks\":[{\"hash\":\"\xC3\xA9\",\"data\":\"QQ==\"}]}", "\xC3\xA9=A;"},
      // Not a ChunksResponse.
      {"", kParse},
      {"nonsense", kParse},
      {R"({"chunks":[{"hash":"ab","data":"QQ=="}]} x)", kParse},
      {R"({"chunks":[{"hash":"ab","data":"QQ=="}])", kParse},
      {R"({"chunks":[{"hash":"ab","data":"QQ=="},]})", kParse},
      {R"({"chunks":[{"hash":"ab"}]})", kParse},
      {R"({"chunks":[{"hash":"ab","hash":"cd","data":"QQ=="}]})", kParse},
      {R"({"chunks":[{"hash":"ab","data":"QQ==","data":"QQ=="}]})", kParse},
      {R"({"chunks":[],"chunks":[]})", kParse},
      {R"({"chunks":[{"hash":1,"data":"QQ=="}]})", kParse},
      {R"({"chunks":[{"hash":"ab","data":null}]})", kParse},
      {"{\"chunks\":[{\"hash\":\"a\x01\",\"data\":\"QQ==\"}]}", kParse},
      {"{\"chunks\":[{\"hash\":\"\xFF\",\"data\":\"QQ==\"}]}", kParse},
      {R"({"chunks":[{"hash":"ab","data":"QQ==\"}]})", kParse},
      {R"({"chunks":[{"hash":"ab","data":"QQ=="}]})" "\xEF\xBB\xBF", kParse},
      // The parse fault comes before any Base64 fault.
      {R"({"chunks":[{"hash":"ab","data":"QQ"}]} x)", kParse},
      // Base64 faults name the first bad entry.
      {R"({"chunks":[{"hash":"ab","data":"QQ"}]})", "fault: sync_chunks base64 decode ab: invalid standard padded Base64"},
      {R"({"chunks":[{"hash":"ok","data":"QQ=="},{"hash":"b1","data":"-_=="},{"hash":"b2","data":"QR=="}]})",
       "fault: sync_chunks base64 decode b1: invalid standard padded Base64"},
      {R"({"chunks":[{"hash":"ab","data":"QR=="}]})", "fault: sync_chunks base64 decode ab: invalid standard padded Base64"},
      {R"({"chunks":[{"hash":"ab","data":"QQ==\n"}]})", "fault: sync_chunks base64 decode ab: invalid standard padded Base64"},
      {R"({"chunks":[{"hash":"ab","data":"QQ\\=="}]})", "fault: sync_chunks base64 decode ab: invalid standard padded Base64"},
      {R"({"chunks":[{"data":"Q===","hash":"ab"}]})", "fault: sync_chunks base64 decode ab: invalid standard padded Base64"},
  };
  for (const auto& c : cases) {
    // Both readers are held to the written answer and not just to each other, so a mistake they
    // share would show.
    EXPECT_EQ(outcome(read_chunk_answer(c.body)), c.want) << c.body;
    EXPECT_EQ(outcome(reference_read_chunk_answer(c.body)), c.want) << c.body;
  }
}

TEST(ChunkAnswer, LargeChunksDecodeInPlace) {
  // 300001 leaves a remainder of 1 when divided by 3, so the text is 100001 groups or 400004
  // characters and ends in "==". The padding is thus tested at the end of a long run.
  Bytes data(300'001);
  // The product is shifted before it is cut to a byte. The pattern is the same on each run, and
  // bytes that were lost or moved would not line up with it.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
  // The short second chunk shows that reading goes on at the right place after the long one. Its 7
  // bytes also end in a group with two padding signs.
  const std::string body = R"({"chunks":[{"hash":"h1","data":")" + encode_base64(data) + R"("},{"hash":"h2","data":")" +
                           encode_base64(ByteView(data).first(7)) + R"("}]})";
  auto got = read_chunk_answer(body);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].data, data);
  EXPECT_EQ((*got)[1].data, Bytes(data.begin(), data.begin() + 7));
}

}  // namespace
}  // namespace fenndb::remote
