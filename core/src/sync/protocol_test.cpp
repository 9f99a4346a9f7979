// Tests of the sync messages and session steps over an in-memory stream: exact bytes of every encoder,
// every decoder against truncation, malformed input and byte flips, the LZ4 payload decoder, and the
// artifact steps against a real repository database.
#include "zelk_quarvel/sync/protocol.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <functional>
#include <thread>
#include <utility>

#include "sync_test_support.h"
#include "testing/sql.h"
#include "testing/temp_dir.h"
#include "zelk_quarvel/artifact/blob.h"
#include "zelk_quarvel/artifact/content.h"
#include "zelk_quarvel/hash.h"
#include "zelk_quarvel/repo/database.h"

namespace zq {
namespace {

using testing::count_rows;

// Hands out `input` in pieces of at most `piece` bytes, then reports the end of the stream (or a
// transport failure, when one is set). Records what is written.
class MemoryStream : public SyncStreamIo {
 public:
  // With the default `piece` the cap never applies, so one read hands over as much as the buffer
  // holds; a small `piece` makes fields straddle several reads.
  explicit MemoryStream(std::string input, std::size_t piece = SIZE_MAX)
      : input_(std::move(input)), piece_(piece) {}

  // A return of 0 stands for the end of the stream. A set `read_error_` takes its place, but not
  // before the whole input has been served, so a reader first gets all the bytes and then the
  // failure.
  Result<std::size_t> read_some(std::span<char> buffer) override {
    if (pos_ == input_.size() && read_error_) return ZelkQuarvelError::sync_error(*read_error_);
    // The smallest of buffer room, bytes left and piece cap wins: with 10 bytes left, a buffer of
    // 4096 and a piece of 3, the reads yield 3, 3, 3, 1 and then 0.
    std::size_t n = std::min({buffer.size(), input_.size() - pos_, piece_});
    std::copy_n(input_.data() + pos_, n, buffer.data());
    pos_ += n;
    return n;
  }
  // The error is checked before anything is recorded, so `written` holds bytes of successful calls
  // and nothing of a refused one.
  Status write_all(std::string_view bytes) override {
    if (write_error_) return ZelkQuarvelError::sync_error(*write_error_);
    written += bytes;
    return {};
  }
  // The last bytes land in `written` like those of write_all, so a comparison with `written`
  // covers the whole outgoing stream, however it was split between the two calls.
  Status finish(std::string_view last_bytes) override {
    if (write_error_) return ZelkQuarvelError::sync_error(*write_error_);
    written += last_bytes;
    finished = true;
    return {};
  }

  std::string written;
  bool finished = false;
  std::optional<std::string> read_error_;
  std::optional<std::string> write_error_;

 private:
  std::string input_;
  std::size_t piece_;
  std::size_t pos_ = 0;
};

// Big-endian, as the counts and lengths of the messages are: u32(1000) gives the bytes 00 00 03
// e8. Built here by hand rather than with the encoder, so that an encoder is not checked against
// itself.
std::string u32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

// The shift is done on the unsigned value, so a negative number keeps its two's complement bits:
// i64(-1) is eight ff bytes, i64(5) is seven zero bytes and 05.
std::string i64(std::int64_t v) {
  return u32(static_cast<std::uint64_t>(v) >> 32) + u32(static_cast<std::uint32_t>(v));
}

// The length takes a single byte, so `s` must not be longer than 255 bytes, or the prefix would
// wrap. A 64-character hash becomes 65 bytes, a 40-character one 41.
std::string short_string(std::string_view s) {
  return std::string(1, static_cast<char>(s.size())) + std::string(s);
}

// The enum's value is the byte on the wire. A message without a body, such as Done, is this byte
// alone.
std::string type(MsgType t) { return std::string(1, static_cast<char>(t)); }

// An LZ4 block holding `data` as literals only.
std::string lz4_literals(std::string_view data) {
  // The high half of an LZ4 token holds the literal count, and the low half, the match length,
  // stays 0 as no match follows. Counts up to 14 fit in the token: 5 bytes of data give the token
  // 50 and then the data.
  std::string block;
  if (data.size() < 15) {
    block.push_back(static_cast<char>(data.size() << 4));
  } else {
    // A count of 15 in the token means that length bytes follow and are added to it. For 300 bytes
    // the rest is 285, written as ff and 1e (255 + 30).
    block.push_back(static_cast<char>(0xf0));
    std::size_t rest = data.size() - 15;
    for (; rest >= 255; rest -= 255) block.push_back(static_cast<char>(0xff));
    // Written even when the rest is 0, because a length byte below 255 is what ends the run. 15
    // bytes of data give f0 00, and without the 00 the first literal would be read as a length.
    block.push_back(static_cast<char>(rest));
  }
  return block + std::string(data);
}

// The size prefix is little-endian, unlike the big-endian numbers of u32. It is passed apart from
// the block, so a test can announce a size that the block does not yield.
std::string lz4_payload(std::uint32_t size, std::string_view block) {
  std::string out{static_cast<char>(size), static_cast<char>(size >> 8), static_cast<char>(size >> 16),
                  static_cast<char>(size >> 24)};
  return out + std::string(block);
}

// A consistent payload: 4 prefix bytes, the token and the data. For five characters that is 4 + 1
// + 5 = 10 bytes, the length which the samples below announce with u32(10).
std::string lz4_of(std::string_view data) {
  return lz4_payload(static_cast<std::uint32_t>(data.size()), lz4_literals(data));
}

// "abcabcabcabcZZZZZ": the literals "abc", a copy of 9 bytes from 3 back, then the literals "ZZZZZ".
const std::string match_block = std::string(
    "\x35"
    "abc"
    "\x03\x00"
    "\x50"
    "ZZZZZ",
    12);

TEST(MsgTypeTest, EveryByte) {
  // The order follows the wire values from 1 on, so the name of a byte is at index byte - 1. A new
  // message type needs its name here and a higher upper bound in the loop.
  const char* names[] = {"Hello",   "HelloAck", "HelloNak",      "HashBatch", "HashEnd", "NeedBatch",
                         "NeedEnd", "Artifact", "DeltaArtifact", "Done",      "RawBlob", "RawDeltaBlob"};
  for (int byte = 0; byte < 256; ++byte) {
    SCOPED_TRACE(byte);
    Result<MsgType> t = msg_type_from_byte(static_cast<std::uint8_t>(byte));
    if (byte >= 1 && byte <= 12) {
      ASSERT_TRUE(t);
      EXPECT_EQ(static_cast<int>(*t), byte);
      EXPECT_EQ(msg_type_name(*t), names[byte - 1]);
    } else {
      ASSERT_FALSE(t);
      EXPECT_EQ(t.error().display(), "Sync error: Unknown msg type: " + std::to_string(byte));
    }
  }
}

TEST(EncodeTest, ExactBytes) {
  struct Row {
    const char* name;
    std::string bytes;
    std::string expected;
  };
  // Two hash lengths, 64 and 40 characters, so that the length byte in front of each hash has to
  // vary within one list.
  std::string a(64, 'a'), b(40, 'b');
  // The encoders append to the string they are given. Each row gets a fresh one, so its bytes are
  // those of a single call.
  auto make = [](auto fill) {
    std::string out;
    fill(out);
    return out;
  };
  // An empty list has no batch header at all: it is just its end marker, 05 for hashes and 07 for
  // needs. The literal "\x01\x04" is split from "code" because a hex escape runs on through hex
  // digits, and "\x04c" would be the one byte 4c. The size of a raw blob is signed, hence the row
  // with -1.
  const Row rows[] = {
      {"hello", make([](std::string& o) { encode_hello(o, "code"); }),
       std::string("\x01\x04"
                   "code")},
      {"ack", make([](std::string& o) { encode_marker(o, MsgType::HelloAck); }), "\x02"},
      {"done", make([](std::string& o) { encode_marker(o, MsgType::Done); }), "\x0a"},
      {"empty hash list", make([](std::string& o) { encode_hash_list(o, MsgType::HashBatch, {}); }), "\x05"},
      {"empty need list", make([](std::string& o) { encode_hash_list(o, MsgType::NeedBatch, {}); }), "\x07"},
      {"two needs", make([&](std::string& o) {
         std::vector<std::string> list{a, b};
         encode_hash_list(o, MsgType::NeedBatch, list);
       }),
       type(MsgType::NeedBatch) + u32(2) + short_string(a) + short_string(b) + type(MsgType::NeedEnd)},
      {"raw blob", make([&](std::string& o) { encode_raw_blob(o, a, std::nullopt, 5, "xyz"); }),
       type(MsgType::RawBlob) + short_string(a) + i64(5) + u32(3) + "xyz"},
      {"raw delta blob", make([&](std::string& o) { encode_raw_blob(o, a, std::string_view(b), -1, ""); }),
       type(MsgType::RawDeltaBlob) + short_string(a) + short_string(b) + i64(-1) + u32(0)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.bytes, row.expected);
  }
}

// The counts sit on both sides of a cut: 1000 hashes fill one batch exactly and must not be
// followed by an empty one, 1001 leave a single hash for a second batch, and 2500 make two full
// batches and a half one.
TEST(EncodeTest, ListsAreCutIntoBatchesOfAThousand) {
  for (std::size_t count : {1000u, 1001u, 2500u}) {
    SCOPED_TRACE(count);
    std::vector<std::string> hashes;
    for (std::size_t i = 0; i < count; ++i) hashes.push_back(sha3_256_hex(std::to_string(i)));
    SyncStats stats;
    MemoryStream out("");
    SyncChannel channel(out, stats);
    ASSERT_TRUE(send_hash_list(channel, stats, MsgType::NeedBatch, hashes));
    // Output may still sit in the channel's buffer, so it has to be flushed before `written` can
    // be compared.
    ASSERT_TRUE(channel.flush());
    std::string expected;
    // send_hash_list and encode_hash_list must agree on where to cut, so the streamed list is
    // compared with the one encoded in a single string.
    encode_hash_list(expected, MsgType::NeedBatch, hashes);
    EXPECT_EQ(out.written, expected);
    // Rounds up: 1000 gives 1, 1001 gives 2 and 2500 gives 3.
    std::size_t batches = (count + 999) / 1000;
    // Each batch costs a type byte and a 4-byte count, each hash a length byte and 64 characters,
    // and the end marker one byte. For 2500 hashes that is 3 * 5 + 2500 * 65 + 1 = 162516.
    EXPECT_EQ(stats.bytes_sent, batches * 5 + count * 65 + 1);
    // The batch headers: full batches of 1000, then the rest.
    std::size_t at = 0;
    for (std::size_t i = 0; i < batches; ++i) {
      std::size_t n = std::min<std::size_t>(1000, count - i * 1000);
      EXPECT_EQ(out.written.substr(at, 5), type(MsgType::NeedBatch) + u32(static_cast<std::uint32_t>(n)));
      at += 5 + n * 65;
    }
    // After the last batch `at` must point at the end marker. The substring runs to the end of the
    // output, so stray bytes behind the marker would fail here too.
    EXPECT_EQ(out.written.substr(at), type(MsgType::NeedEnd));

    // And it reads back in order, duplicates kept.
    SyncStats in_stats;
    // 777 is no multiple of the 65 bytes of a hash, so the pieces end inside hashes: after the
    // 5-byte header the first one holds 11 whole hashes and part of the twelfth.
    MemoryStream in(out.written, 777);
    SyncChannel reader(in, in_stats);
    Result<std::vector<std::string>> needs = receive_needs(reader);
    ASSERT_TRUE(needs) << needs.error().display();
    EXPECT_EQ(*needs, hashes);
    EXPECT_EQ(in_stats.bytes_received, out.written.size());
  }
}

// Every message a peer can send, well formed, with the decoder that reads it.
struct Sample {
  const char* name;
  std::string bytes;
};

// The order is relied on: the expected texts of WholeMessages are matched by index, and
// TransportFailureIsPassedOn takes the raw blob as samples()[4]. New samples belong at the end,
// with a text there. The raw delta blob announces a content size of 7 but carries 2 bytes, because
// the size is that of the content and not of the delta sent for it.
std::vector<Sample> samples() {
  std::string h(64, 'c'), base(40, 'd');
  return {
      {"hello", std::string("\x01\x05"
                            "pcode")},
      {"hash batch", type(MsgType::HashBatch) + u32(2) + short_string(h) + short_string(base)},
      {"artifact", type(MsgType::Artifact) + short_string(h) + u32(10) + lz4_of("hello")},
      {"delta artifact",
       type(MsgType::DeltaArtifact) + short_string(h) + short_string(base) + u32(10) + lz4_of("delta")},
      {"raw blob", type(MsgType::RawBlob) + short_string(h) + i64(3) + u32(3) + "abc"},
      {"raw delta blob",
       type(MsgType::RawDeltaBlob) + short_string(h) + short_string(base) + i64(7) + u32(2) + "zz"},
  };
}

// Reads one message of any sample kind; its fields rendered as text.
Result<std::string> read_message(SyncChannel& channel) {
  // Dispatches on the type byte as a session would. Types that are neither Hello nor HashBatch go
  // to read_artifact_body, even those that are no artifact: flipping one bit turns Artifact (8)
  // into Done (10), and the decoder must then answer with an error.
  Result<MsgType> t = channel.read_type();
  if (!t) return t.error();
  switch (*t) {
    case MsgType::Hello: {
      Result<std::string> code = channel.read_hello_body();
      if (!code) return code.error();
      return "hello " + *code;
    }
    case MsgType::HashBatch: {
      std::string out = "batch";
      // The room of 10 hashes is what the "batch count above the room" row runs into with its 11.
      // Long hashes are shortened to three characters, while short ones are shown whole, so that
      // replaced UTF-8 bytes can be seen in the result.
      Status read = channel.read_batch_body(
          10, [&](std::string hash) { out += " " + (hash.size() > 20 ? hash.substr(0, 3) : hash); });
      if (!read) return read.error();
      return out;
    }
    default: {
      Result<ArtifactMessage> m = channel.read_artifact_body(*t);
      if (!m) return m.error();
      // The two numbers differ in meaning: the first is the content size a raw message states, the
      // second the count of payload bytes held. A missing base hash shows as "-".
      return std::string(msg_type_name(m->type)) + " " + m->hash.substr(0, 3) + " " +
             (m->base_hash ? m->base_hash->substr(0, 3) : "-") + " " + std::to_string(m->size) + " " +
             std::to_string(m->data.size());
    }
  }
}

TEST(DecodeTest, WholeMessages) {
  // Artifact and DeltaArtifact state no content size on the wire, so theirs reads as 0. Their 10
  // is the payload still compressed, as reading a message does not unpack it.
  const char* expected[] = {"hello pcode",         "batch ccc ddd",
                            "Artifact ccc - 0 10", "DeltaArtifact ccc ddd 0 10",
                            "RawBlob ccc - 3 3",   "RawDeltaBlob ccc ddd 7 2"};
  std::vector<Sample> all = samples();
  for (std::size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(all[i].name);
    // With pieces of 1 and 3 bytes the multi-byte numbers, the hashes and the payloads each have
    // to be put together from several reads, and the result must be the same as from a single one.
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, SIZE_MAX}) {
      SyncStats stats;
      MemoryStream in(all[i].bytes, piece);
      SyncChannel channel(in, stats);
      Result<std::string> read = read_message(channel);
      ASSERT_TRUE(read) << read.error().display();
      EXPECT_EQ(*read, expected[i]);
      EXPECT_EQ(stats.bytes_received, all[i].bytes.size());
    }
  }
}

// Each cut runs from no bytes at all to one byte short of the whole, so the end of the stream
// falls once behind each byte of the type, the lengths, the hashes and the payload. None of these
// may pass as a shorter valid message.
TEST(DecodeTest, EveryTruncationFails) {
  for (const Sample& sample : samples()) {
    SCOPED_TRACE(sample.name);
    for (std::size_t n = 0; n < sample.bytes.size(); ++n) {
      SCOPED_TRACE(n);
      SyncStats stats;
      MemoryStream in(sample.bytes.substr(0, n));
      SyncChannel channel(in, stats);
      Result<std::string> read = read_message(channel);
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().display(), "Sync error: stream finished early");
    }
  }
}

TEST(DecodeTest, TransportFailureIsPassedOn) {
  SyncStats stats;
  // The raw blob cut after its type byte, its hash length and 8 of the 64 hash characters. The
  // stream hands these over and then fails, so the reader is in the middle of a field and must
  // report the transport's own text, not "stream finished early".
  MemoryStream in(samples()[4].bytes.substr(0, 10));
  in.read_error_ = "connection lost";
  SyncChannel channel(in, stats);
  Result<std::string> read = read_message(channel);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().display(), "Sync error: connection lost");
}

// A flip may leave a message that still decodes, for instance one in the payload, so success is
// allowed. What is required is that a refusal is a SyncError and that reading stops in an orderly
// way when a flipped length announces more than the stream holds.
TEST(DecodeTest, SingleByteFlipsNeverCrash) {
  for (const Sample& sample : samples()) {
    SCOPED_TRACE(sample.name);
    for (std::size_t i = 0; i < sample.bytes.size(); ++i) {
      for (int bit = 0; bit < 8; ++bit) {
        std::string bytes = sample.bytes;
        bytes[i] = static_cast<char>(bytes[i] ^ (1 << bit));
        SyncStats stats;
        MemoryStream in(bytes);
        SyncChannel channel(in, stats);
        Result<std::string> read = read_message(channel);
        if (!read) {
          EXPECT_EQ(read.error().kind(), ErrorKind::SyncError);
        }
        // The counter must come from bytes really delivered and not from announced lengths, which
        // a flip can make far larger than the input.
        EXPECT_LE(stats.bytes_received, bytes.size());
      }
    }
  }
}

TEST(DecodeTest, MalformedInput) {
  std::string h(64, 'e');
  struct Row {
    const char* name;
    std::string bytes;
    std::string error;  // empty: decodes, and `decoded` is the rendered result
    std::string decoded;
  };
  // The rows above a limit carry no payload or hashes behind the announced number. Getting the
  // limit error and not "stream finished early" shows that the number is checked before the body
  // is read. The batch error names the limit per list, though the room passed was 10. Invalid
  // UTF-8 is not refused: each bad part becomes EF BF BD. A sequence cut short, such as e2 82,
  // gives one replacement, whereas the surrogate ed a0 80 gives three, one for each byte.
  const Row rows[] = {
      {"unknown type", "\x0d", "Sync error: Unknown msg type: 13", ""},
      {"type zero", std::string(1, '\0'), "Sync error: Unknown msg type: 0", ""},
      {"payload above the limit", type(MsgType::Artifact) + short_string(h) + u32(max_payload_bytes + 1),
       "Sync error: Artifact " + h + " announces 268435457 bytes, more than the limit of 268435456", ""},
      {"raw content above the limit", type(MsgType::RawBlob) + short_string(h) + i64(1) + u32(UINT32_MAX),
       "Sync error: RawBlob " + h + " announces 4294967295 bytes, more than the limit of 268435456", ""},
      {"batch count above the room", type(MsgType::HashBatch) + u32(11),
       "Sync error: batch of 11 hashes exceeds the limit of 4194304 hashes per list", ""},
      {"empty batch", type(MsgType::HashBatch) + u32(0), "", "batch"},
      {"invalid utf-8 in a hash", type(MsgType::HashBatch) + u32(1) + short_string("ab\xff\xe2\x82z"), "",
       "batch ab\xEF\xBF\xBD\xEF\xBF\xBDz"},
      {"truncated sequence at the end",
       std::string("\x01\x03"
                   "a\xf0\x9f"),
       "", "hello a\xEF\xBF\xBD"},
      {"surrogate half", std::string("\x01\x03\xed\xa0\x80"), "",
       "hello \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"cut multibyte",
       std::string("\x01\x04"
                   "\xc3\xa9\xe2\x82",
                   6),
       "", "hello \xc3\xa9\xEF\xBF\xBD"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SyncStats stats;
    MemoryStream in(row.bytes);
    SyncChannel channel(in, stats);
    Result<std::string> read = read_message(channel);
    if (row.error.empty()) {
      // The error text is evaluated only when the assertion fails, that is, when there is an error
      // to show.
      ASSERT_TRUE(read) << read.error().display();
      EXPECT_EQ(*read, row.decoded);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().display(), row.error);
    }
  }
}

TEST(DecodeTest, WrongMessageInEachExchange) {
  std::string h(64, 'f');
  struct Row {
    const char* name;
    std::string bytes;
    int step;  // 0 hash list, 1 need list
    std::string error;
  };
  // A wrong type is refused on its type byte: NeedBatch and Done stand here without anything
  // behind them and still give the "Unexpected msg" error. The HashEnd row first delivers a valid
  // batch, so hashes already read do not rescue a list that ends with the other list's marker. An
  // unknown byte, 63 hex or 99, keeps its own error text.
  const Row rows[] = {
      {"need batch in hash list", type(MsgType::NeedBatch), 0,
       "Sync error: Unexpected msg in hash exchange: NeedBatch"},
      {"done in hash list", type(MsgType::Done), 0, "Sync error: Unexpected msg in hash exchange: Done"},
      {"unknown in hash list", "\x63", 0, "Sync error: Unknown msg type: 99"},
      {"hash batch in need list", type(MsgType::HashBatch) + u32(0), 1,
       "Sync error: Unexpected msg in need exchange: HashBatch"},
      {"hash end in need list", type(MsgType::NeedBatch) + u32(1) + short_string(h) + type(MsgType::HashEnd),
       1, "Sync error: Unexpected msg in need exchange: HashEnd"},
      {"list cut short", type(MsgType::HashBatch) + u32(2) + short_string(h), 0,
       "Sync error: stream finished early"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SyncStats stats;
    MemoryStream in(row.bytes);
    SyncChannel channel(in, stats);
    std::string error;
    // The two receivers return different result types, so the error text is what is carried out of
    // the branches and compared once below.
    if (row.step == 0) {
      Result<HashList> list = receive_hashes(channel);
      ASSERT_FALSE(list);
      error = list.error().display();
    } else {
      Result<std::vector<std::string>> list = receive_needs(channel);
      ASSERT_FALSE(list);
      error = list.error().display();
    }
    EXPECT_EQ(error, row.error);
  }
}

TEST(DecodeTest, HashListKeepsFirstArrivalOrderOnce) {
  std::string a(64, '1'), b(64, '2'), c(64, '3');
  // The empty batch in the middle must not be taken for the end of the list; HashEnd alone ends
  // it. `a` arrives in both full batches and has to keep its first place, which gives b, a, c from
  // four hashes received.
  std::string bytes = type(MsgType::HashBatch) + u32(2) + short_string(b) + short_string(a) +
                      type(MsgType::HashBatch) + u32(0) + type(MsgType::HashBatch) + u32(2) +
                      short_string(a) + short_string(c) + type(MsgType::HashEnd);
  SyncStats stats;
  MemoryStream in(bytes);
  SyncChannel channel(in, stats);
  Result<HashList> list = receive_hashes(channel);
  ASSERT_TRUE(list) << list.error().display();
  EXPECT_EQ(list->order, (std::vector<std::string>{b, a, c}));
  EXPECT_EQ(stats.bytes_received, bytes.size());
  // The hashes of the list that are not among the given ones, still in order of arrival.
  EXPECT_EQ(missing_from(*list, {a}), (std::vector<std::string>{b, c}));
}

TEST(DecompressTest, Table) {
  struct Row {
    const char* name;
    std::string payload;
    std::string result;  // the content, or the error's display text
    bool ok;
  };
  // Long enough to need the length bytes behind the token: 300 = 15 + 255 + 30.
  std::string long_text(300, 'q');
  // In the match row the token 35 means 3 literals and a match of 5 + 4 = 9 bytes. It reaches 3
  // back and so copies bytes it has just written itself; 3 + 9 + 5 literals make 17. An announced
  // 100000 is refused for a 2-byte block without decoding, since a length byte adds 255 at most,
  // whereas 6 from a 6-byte block is plausible and fails after decoding. The stop positions count
  // from the block's start: 1 is just behind the token, and 6 is behind token, three literals and
  // the 2-byte offset.
  const Row rows[] = {
      {"literals", lz4_of("hello"), "hello", true},
      {"long literals", lz4_of(long_text), long_text, true},
      {"match", lz4_payload(17, match_block), "abcabcabcabcZZZZZ", true},
      {"empty", lz4_payload(0, std::string(1, '\0')), "", true},
      {"no prefix", "", "Sync error: lz4 payload of 0 bytes lacks its 4-byte size prefix", false},
      {"short prefix", std::string("\x05\x00\x00", 3),
       "Sync error: lz4 payload of 3 bytes lacks its 4-byte size prefix", false},
      {"above the limit", lz4_payload(max_payload_bytes + 1, lz4_literals("x")),
       "Sync error: lz4 payload announces 268435457 bytes, more than the limit of 268435456", false},
      {"unreachable size", lz4_payload(100000, lz4_literals("x")),
       "Sync error: lz4 payload announces 100000 bytes from a block of 2 bytes", false},
      {"prefix larger than the block yields", lz4_payload(6, lz4_literals("hello")),
       "Sync error: lz4 block decodes to 5 bytes, its prefix announces 6", false},
      {"prefix smaller than the block yields", lz4_payload(4, lz4_literals("hello")),
       "Sync error: lz4 block does not decode into 4 bytes: stopped at block byte 1", false},
      {"literals cut short", lz4_payload(5, lz4_literals("hello").substr(0, 4)),
       "Sync error: lz4 block does not decode into 5 bytes: stopped at block byte 1", false},
      {"match before the start",
       lz4_payload(17, std::string("\x35"
                                   "abc"
                                   "\x0a\x00"
                                   "\x50"
                                   "ZZZZZ",
                                   12)),
       "Sync error: lz4 block does not decode into 17 bytes: stopped at block byte 6", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Result<std::string> out = decompress(row.payload);
    if (row.ok) {
      ASSERT_TRUE(out) << out.error().display();
      EXPECT_EQ(*out, row.result);
    } else {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().display(), row.result);
    }
  }
}

TEST(DecompressTest, EveryTruncationAndFlipIsHandled) {
  const std::string good = lz4_payload(17, match_block);
  // Cuts below 4 bytes lose the size prefix. Longer ones keep the announced 17, which the
  // remaining block can no longer yield, so no cut may succeed.
  for (std::size_t n = 0; n < good.size(); ++n) {
    SCOPED_TRACE(n);
    Result<std::string> out = decompress(std::string_view(good).substr(0, n));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind(), ErrorKind::SyncError);
  }
  for (std::size_t i = 0; i < good.size(); ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      std::string bytes = good;
      bytes[i] = static_cast<char>(bytes[i] ^ (1 << bit));
      Result<std::string> out = decompress(bytes);
      // Some flips still decode, such as one in a literal. The content is then different, but its
      // length must be the one the changed prefix announces.
      if (out) {
        // The low two prefix bytes are enough. A flip in the upper two announces at least 65536
        // bytes, which a 12-byte block cannot reach, so such a payload must not get here.
        EXPECT_EQ(out->size(),
                  static_cast<std::uint8_t>(bytes[0]) | (static_cast<std::uint8_t>(bytes[1]) << 8));
      }
    }
  }
}

// The artifact steps against a real repository.
class ArtifactStepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<Database> created = Database::init(dir_ / "db.quarvel");
    ASSERT_TRUE(created) << created.error().display();
    db_.emplace(std::move(*created));
  }

  // An empty repository again, in place of the one SetUp made.
  void start_afresh() {
    // The handle is destroyed before its file is removed, so nothing of the previous round stays
    // open when SetUp creates a new database under the same path.
    db_.reset();
    std::filesystem::remove(dir_ / "db.quarvel");
    SetUp();
  }

  // Stores `content` the way a repository holds it: the blob is compressed, while the hash and the
  // size are those of the plain content. The returned hash is what the tests ask for by name.
  std::string put(std::string_view content) {
    std::string hash = sha3_256_hex(content);
    Result<std::string> encoded = compress(content);
    EXPECT_TRUE(db_->insert_blob(*encoded, hash, static_cast<std::int64_t>(content.size())));
    return hash;
  }

  // Yields the error's text when the lookup or the unpacking fails, so that a row can expect
  // "Artifact not found: ..." with the same comparison as a content.
  std::string content_of(std::string_view hash) {
    Result<std::int64_t> rid = db_->get_rid_by_hash(hash);
    if (!rid) return rid.error().display();
    Result<std::string> content = get_artifact_content(*db_, *rid);
    return content ? *content : content.error().display();
  }

  // Declared before `db_` because members are destroyed in reverse order: the database is closed
  // first, and then its directory goes.
  testing::TempDir dir_;
  std::optional<Database> db_;
};

TEST_F(ArtifactStepTest, ReceivingEachKind) {
  // The one artifact in place before the rows run; it serves as the base of the delta rows.
  std::string base = put("hello world");
  std::string target = sha3_256_hex("hello there");
  std::string sha1_target = sha1_hex("sha one");
  std::string raw_target = sha3_256_hex("raw");
  std::string other = sha3_256_hex("other");
  struct Row {
    const char* name;
    ArtifactMessage message;
    std::string error;    // empty: stored
    std::string hash;     // what then reads back ...
    std::string content;  // ... as this
  };
  // The hash's length picks the algorithm: 40 characters are checked with SHA-1, and other
  // lengths, even 50, with SHA3-256. The delta "B\n6@0,5:there0;" starts with the target size in
  // base 64, where B is 11, then copies 6 bytes from offset 0 ("hello ") and inserts the 5 bytes
  // "there". In the last row Z announces 35 bytes and nothing follows to make them. Missing bases
  // and failing deltas keep their own error texts, without "Sync error".
  const Row rows[] = {
      {"artifact with sha3",
       {MsgType::Artifact, sha3_256_hex("plain"), {}, 0, lz4_of("plain")},
       "",
       sha3_256_hex("plain"),
       "plain"},
      {"artifact with sha1",
       {MsgType::Artifact, sha1_target, {}, 0, lz4_of("sha one")},
       "",
       sha1_target,
       "sha one"},
      {"delta artifact",
       {MsgType::DeltaArtifact, target, base, 0, lz4_of("B\n6@0,5:there0;")},
       "",
       target,
       "hello there"},
      {"raw blob", {MsgType::RawBlob, raw_target, {}, 3, "raw"}, "", raw_target, "raw"},
      {"hash mismatch",
       {MsgType::Artifact, other, {}, 0, lz4_of("not other")},
       "Sync error: Hash mismatch: expected " + other + " got " + sha3_256_hex("not other"),
       other,
       "Artifact not found: " + other},
      {"sha1 length checked with sha1",
       {MsgType::Artifact, sha3_256_hex("x").substr(0, 40), {}, 0, lz4_of("x")},
       "Sync error: Hash mismatch: expected " + sha3_256_hex("x").substr(0, 40) + " got " + sha1_hex("x"),
       "",
       ""},
      {"other lengths checked with sha3",
       {MsgType::Artifact, std::string(50, 'a'), {}, 0, lz4_of("x")},
       "Sync error: Hash mismatch: expected " + std::string(50, 'a') + " got " + sha3_256_hex("x"),
       "",
       ""},
      {"payload that does not decode",
       {MsgType::Artifact, other, {}, 0, "\x01"},
       "Sync error: lz4 payload of 1 bytes lacks its 4-byte size prefix",
       "",
       ""},
      {"delta with a missing base",
       {MsgType::DeltaArtifact, other, std::string(64, '9'), 0, lz4_of("1\n0;")},
       "Artifact not found: " + std::string(64, '9'),
       "",
       ""},
      {"delta that does not apply",
       {MsgType::DeltaArtifact, other, base, 0, lz4_of("Z\n0;")},
       "Delta application failed: Size mismatch: expected 35, got 0",
       "",
       ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Status stored = receive_artifact(*db_, row.message);
    if (row.error.empty()) {
      EXPECT_TRUE(stored) << stored.error().display();
    } else {
      ASSERT_FALSE(stored);
      EXPECT_EQ(stored.error().display(), row.error);
    }
    // For the hash mismatch this also shows that nothing was stored under the announced hash. Rows
    // with an empty hash have nothing to look up.
    if (!row.hash.empty()) {
      EXPECT_EQ(content_of(row.hash), row.content);
    }
  }
}

TEST_F(ArtifactStepTest, SendingReportsEveryHundredAndSkipsWhatItLacks) {
  std::vector<std::string> needs;
  for (int i = 0; i < 249; ++i) needs.push_back(put("artifact " + std::to_string(i)));
  // Position 150 lies between the first two progress lines, so the first must report 0 skipped and
  // the second 1.
  needs.insert(needs.begin() + 150, std::string(64, '0'));  // not held: skipped
  SyncStats stats;
  MemoryStream out("");
  SyncChannel channel(out, stats);
  std::vector<std::string> lines;
  ASSERT_TRUE(
      send_artifacts(channel, *db_, needs, stats, [&](std::string_view l) { lines.emplace_back(l); }));
  EXPECT_EQ(stats.artifacts_sent, 249u);
  EXPECT_EQ(stats.skipped, 1u);
  EXPECT_EQ(stats.bytes_sent, out.written.size());
  EXPECT_EQ(out.written.back(), static_cast<char>(MsgType::Done));
  // Progress counts places in the need list, skipped ones included, so the lines come at 100, 200
  // and at the end with 250/250, although 249 artifacts were sent. The first two are compared
  // without their KB figure, as the byte count at those moments is not known here.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].substr(0, 35), "  Sent 100/250 artifacts (0 skipped");
  EXPECT_EQ(lines[1].substr(0, 35), "  Sent 200/250 artifacts (1 skipped");
  EXPECT_EQ(lines[2],
            "  Sent 250/250 artifacts (1 skipped, " + std::to_string(out.written.size() / 1024) + " KB)");

  // What was written reads back into a second repository as the same artifacts.
  testing::TempDir other_dir;
  Result<Database> other = Database::init(other_dir / "db.quarvel");
  ASSERT_TRUE(other);
  SyncStats in_stats;
  MemoryStream in(out.written, 1000);
  SyncChannel reader(in, in_stats);
  std::vector<std::string> received_lines;
  // The total of 250 is what was asked for. One artifact fewer arrives because the sender skipped
  // it, and that is no error: Done ends the receiving, not the count.
  ASSERT_TRUE(receive_artifacts(
      reader, *other, in_stats, [&](std::string_view l) { received_lines.emplace_back(l); }, 250));
  EXPECT_EQ(in_stats.artifacts_received, 249u);
  EXPECT_EQ(in_stats.bytes_received, out.written.size());
  EXPECT_EQ(count_rows(*other, "blob"), 249);
  // Lines at 100 and 200 only; unlike the sender, the receiver adds no closing line for the
  // remaining 49.
  ASSERT_EQ(received_lines.size(), 2u);
  EXPECT_EQ(received_lines[0].substr(0, 28), "  Received 100/250 artifacts");
}

TEST_F(ArtifactStepTest, ContentsOfMixedSizesArriveByteForByte) {
  // The sender reads rows in runs cut by their content size: large, tiny and empty contents in a row,
  // across those cuts, must each arrive once and exactly.
  // The 3 MiB content also arrives over several steps of the receiver's payload growth, and its buffer
  // comes back to the sender for the rows after it; the 9 MiB one outgrows the first block its payload
  // buffer is given, and moves while it fills.
  const std::size_t sizes[] = {300000, 5,     0, 150000, 70000, 1, 400000, 64 * 1024, 3, 3 * 1024 * 1024 + 7,
                               2,      90000, 9 * 1024 * 1024 + 5};
  std::vector<std::string> contents, needs;
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    // The seed changes with the index, so each content is made from its own starting value.
    contents.push_back(sync_testing::noise(sizes[i], 2463534242u + static_cast<std::uint32_t>(i)));
    needs.push_back(put(contents.back()));
  }
  SyncStats stats;
  MemoryStream out("");
  SyncChannel channel(out, stats);
  ASSERT_TRUE(send_artifacts(channel, *db_, needs, stats, [](std::string_view) {}));
  EXPECT_EQ(stats.artifacts_sent, std::size(sizes));

  testing::TempDir other_dir;
  Result<Database> other = Database::init(other_dir / "db.quarvel");
  ASSERT_TRUE(other);
  SyncStats in_stats;
  // Far below the largest contents, so these cannot arrive in one read.
  MemoryStream in(out.written, 100000);
  SyncChannel reader(in, in_stats);
  ASSERT_TRUE(receive_artifacts(
      reader, *other, in_stats, [](std::string_view) {}, std::size(sizes)));
  ASSERT_EQ(in_stats.artifacts_received, std::size(sizes));
  for (std::size_t i = 0; i < needs.size(); ++i) {
    SCOPED_TRACE(sizes[i]);
    Result<Database::SyncBlob> sent = db_->get_blob_for_sync(needs[i]);
    Result<Database::SyncBlob> arrived = other->get_blob_for_sync(needs[i]);
    ASSERT_TRUE(sent && arrived);
    // The stored form is compared as well as the unpacked content below, so a blob has to pass
    // from one repository to the other unchanged. EXPECT_TRUE keeps megabytes of content out of a
    // failure report.
    EXPECT_TRUE(arrived->content == sent->content);
    EXPECT_EQ(arrived->size, static_cast<std::int64_t>(sizes[i]));
    // The inner lookup can be dereferenced at once, because get_blob_for_sync has just found the
    // same hash in this repository.
    Result<std::string> content = get_artifact_content(*other, *other->get_rid_by_hash(needs[i]));
    ASSERT_TRUE(content);
    EXPECT_TRUE(*content == contents[i]);
  }
}

TEST_F(ArtifactStepTest, EmptyNeedListWritesOnlyDone) {
  SyncStats stats;
  MemoryStream out("");
  SyncChannel channel(out, stats);
  std::vector<std::string> lines;
  ASSERT_TRUE(send_artifacts(channel, *db_, {}, stats, [&](std::string_view l) { lines.emplace_back(l); }));
  EXPECT_EQ(out.written, type(MsgType::Done));
  // The one counter that is not 0 stands for the single Done byte. An empty list also reports no
  // progress, not even a closing line.
  EXPECT_EQ(stats, (SyncStats{0, 0, 1, 0, 0}));
  EXPECT_TRUE(lines.empty());
}

TEST_F(ArtifactStepTest, FailedWritesAreSkippedAndDoneFails) {
  std::vector<std::string> needs{put("a"), put("b")};
  SyncStats stats;
  MemoryStream out("");
  // Set before the first write, so whatever leaves the channel is refused, be it in the middle of
  // the stream or at its end.
  out.write_error_ = "stream closed";
  SyncChannel channel(out, stats);
  // Small artifacts sit in the channel's buffer; the failure shows when Done is flushed.
  Status sent = send_artifacts(channel, *db_, needs, stats, [](std::string_view) {});
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().display(), "Sync error: stream closed");
}

// `content` filled up with dots to `size` bytes.
std::string padded(std::string content, std::size_t size) {
  if (content.size() < size) content.resize(size, '.');
  return content;
}

// Raw blobs "<prefix>0" .. "<prefix>(n-1)", each padded to `size` bytes, encoded one after the other.
std::string raw_blobs(std::string_view prefix, int n, std::size_t size = 0) {
  // The hash is taken over the padded content, so a test that looks one of these up must pad the
  // text in the same way. No Done is added: the caller decides what follows.
  std::string bytes;
  for (int i = 0; i < n; ++i) {
    const std::string content = padded(std::string(prefix) + std::to_string(i), size);
    encode_raw_blob(bytes, sha3_256_hex(content), std::nullopt, static_cast<std::int64_t>(content.size()),
                    content);
  }
  return bytes;
}

// Small artifacts are stored by the session's thread, large ones (and all after the first) by a
// worker thread; the receiving behaves the same either way.
struct ReceivingMode {
  const char* name;
  // Passed on to raw_blobs: 0 leaves contents of a few bytes.
  std::size_t size;
};
const ReceivingMode receiving_modes[] = {{"small artifacts", 0}, {"large artifacts", 300 * 1024}};

// An artifact that cannot be stored ends the session with its error: the artifacts before it are
// stored and counted, none of those behind it, though the stream goes on.
TEST_F(ArtifactStepTest, AFailingArtifactEndsReceivingAndKeepsTheOnesBefore) {
  for (const ReceivingMode& mode : receiving_modes) {
    SCOPED_TRACE(mode.name);
    // Rows are counted below, so those of the previous mode must be gone.
    start_afresh();
    const std::string bad = sha3_256_hex("bad");
    std::string bytes = raw_blobs("before", 5, mode.size);
    // The artifact names itself as its base. Its hash does fit its content "bad", so the
    // self-reference is the thing that makes it fail.
    encode_raw_blob(bytes, bad, bad, 3, "bad");
    bytes += raw_blobs("after", 5, mode.size) + type(MsgType::Done);
    SyncStats stats;
    MemoryStream in(bytes);
    SyncChannel channel(in, stats);
    Status received = receive_artifacts(channel, *db_, stats, [](std::string_view) {}, std::nullopt);
    ASSERT_FALSE(received);
    EXPECT_EQ(received.error().display(), "Sync error: artifact " + bad + " is a delta against itself");
    EXPECT_EQ(stats.artifacts_received, 5u);
    // With the five "after" blobs and a proper Done still in the stream, a receiver that merely
    // skipped the bad artifact would end with 10 rows and no error.
    EXPECT_EQ(count_rows(*db_, "blob"), 5);
    // Compared whole, not printed: a large content would flood the report.
    EXPECT_TRUE(content_of(sha3_256_hex(padded("before4", mode.size))) == padded("before4", mode.size));
    const std::string after = sha3_256_hex(padded("after0", mode.size));
    EXPECT_EQ(content_of(after), "Artifact not found: " + after);
  }
}

// A receiver about to wait on its peer lets go of its transaction first: while it waits, another
// handle on the repository sees every artifact received so far; and an artifact that failed ends the
// session there instead of the peer's silence.
TEST_F(ArtifactStepTest, ReceivedRowsAreCommittedBeforeAWaitOnThePeer) {
  // Serves `first`, then has nothing within the grace time once, then serves `rest` after `on_wait`.
  class PausingStream : public SyncStreamIo {
   public:
    PausingStream(std::string first, std::string rest, std::function<void()> on_wait)
        : first_(std::move(first)), rest_(std::move(rest)), on_wait_(std::move(on_wait)) {}
    // The time limit is ignored, so the pause costs no real time. An empty optional means that
    // nothing has come yet, which differs from 0, the end of the stream. It is returned once, when
    // `first` is used up; later calls read on as usual.
    Result<std::optional<std::size_t>> read_some_within(std::span<char> buffer, std::chrono::milliseconds) override {
      if (pos_ == first_.size() && !paused_) {
        paused_ = true;
        return std::optional<std::size_t>();
      }
      Result<std::size_t> n = read_some(buffer);
      if (!n) return n.error();
      return std::optional<std::size_t>(*n);
    }
    Result<std::size_t> read_some(std::span<char> buffer) override {
      // The first read after the pause, with `first` used up, is the moment the receiver really
      // waits. The callback runs there, before any new byte is available, and sees the repository
      // as it is during the wait.
      if (pos_ == first_.size() && paused_ && on_wait_) {
        // Taken out before it is called, so the callback runs once and `rest` is appended once.
        // When the bytes run out again, the read returns 0.
        std::exchange(on_wait_, nullptr)();
        first_ += rest_;
      }
      const std::size_t n = std::min(buffer.size(), first_.size() - pos_);
      std::copy_n(first_.data() + pos_, n, buffer.data());
      pos_ += n;
      return n;
    }
    Status write_all(std::string_view) override { return {}; }
    Status finish(std::string_view) override { return {}; }

   private:
    std::string first_;
    std::string rest_;
    std::function<void()> on_wait_;
    std::size_t pos_ = 0;
    bool paused_ = false;
  };

  for (const ReceivingMode& mode : receiving_modes) {
    SCOPED_TRACE(mode.name);
    start_afresh();
    // A second handle on the same file sees committed rows and nothing of a transaction still open
    // in `db_`, which is what makes the commit observable.
    Result<Database> other = Database::open(dir_ / "db.quarvel");
    ASSERT_TRUE(other) << other.error().display();
    // Stays -1 if the receiver never comes to wait, so a callback that did not run cannot be
    // mistaken for a count.
    int seen_while_waiting = -1;
    PausingStream in(raw_blobs("r", 6, mode.size), raw_blobs("s", 2, mode.size) + type(MsgType::Done), [&] {
      // With nothing more to read, the rows must come without more bytes.
      seen_while_waiting = count_rows(*other, "blob");
    });
    SyncStats stats;
    SyncChannel channel(in, stats);
    Status received = receive_artifacts(channel, *db_, stats, [](std::string_view) {}, std::nullopt);
    ASSERT_TRUE(received) << received.error().display();
    // All six "r" blobs are there during the wait; the two "s" blobs come after it and make 8.
    EXPECT_EQ(seen_while_waiting, 6);
    EXPECT_EQ(count_rows(*other, "blob"), 8);
    EXPECT_EQ(stats.artifacts_received, 8u);

    // A failing artifact followed by the peer's silence.
    const std::string bad = sha3_256_hex("bad");
    std::string first = raw_blobs("t", 2, mode.size);
    encode_raw_blob(first, bad, bad, 3, "bad");
    bool waited = false;
    // Were the receiver to wait before reporting the failure, the callback would set `waited`, and
    // the stream would then offer a Done. The error has to come out first.
    PausingStream failing(first, type(MsgType::Done), [&] { waited = true; });
    SyncChannel failing_channel(failing, stats);
    received = receive_artifacts(failing_channel, *db_, stats, [](std::string_view) {}, std::nullopt);
    ASSERT_FALSE(received);
    EXPECT_EQ(received.error().display(), "Sync error: artifact " + bad + " is a delta against itself");
    EXPECT_FALSE(waited);
    // The 8 rows from before and the two "t" blobs ahead of the bad one: they are committed
    // although the session failed.
    EXPECT_EQ(count_rows(*other, "blob"), 10);
  }
}

TEST_F(ArtifactStepTest, ReceivingProgressAndWrongMessages) {
  std::string bytes;
  // Exactly two progress steps of 100, so the last line falls on the last artifact.
  for (int i = 0; i < 200; ++i) {
    std::string content = "r" + std::to_string(i);
    encode_raw_blob(bytes, sha3_256_hex(content), std::nullopt, static_cast<std::int64_t>(content.size()),
                    content);
  }
  struct Row {
    const char* name;
    std::string tail;
    std::string error;
  };
  // Each tail follows the same 200 artifacts. A message of another kind is refused on its type,
  // and the end of the stream is a failure when no Done came before it.
  const Row rows[] = {
      {"done", type(MsgType::Done), ""},
      {"hash end instead", type(MsgType::HashEnd), "Sync error: Expected artifact, got HashEnd"},
      {"hello instead", std::string("\x01\x00", 2), "Sync error: Expected artifact, got Hello"},
      {"unknown type", "\xff", "Sync error: Unknown msg type: 255"},
      {"ends without done", "", "Sync error: stream finished early"},
  };
  // The rows share one repository, so from the second row on the same 200 artifacts arrive again.
  // They still count as received, but the table stays at 200 rows.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SyncStats stats;
    MemoryStream in(bytes + row.tail);
    SyncChannel channel(in, stats);
    std::vector<std::string> lines;
    Status received = receive_artifacts(
        channel, *db_, stats, [&](std::string_view l) { lines.emplace_back(l); }, std::nullopt);
    if (row.error.empty()) {
      EXPECT_TRUE(received) << received.error().display();
    } else {
      ASSERT_FALSE(received);
      EXPECT_EQ(received.error().display(), row.error);
    }
    // Every artifact before the failure is stored and counted.
    EXPECT_EQ(stats.artifacts_received, 200u);
    EXPECT_EQ(count_rows(*db_, "blob"), 200);
    ASSERT_EQ(lines.size(), 2u);
    // With no total given, the line has no "/n" part. The 200 messages take 200 * 78 bytes and 690
    // of content, 16290 in all, which is 15 KB; a tail of up to two bytes does not lift that to
    // 16, so the final byte count can be used here.
    EXPECT_EQ(lines[1], "  Received 200 artifacts (" + std::to_string(stats.bytes_received / 1024) + " KB)");
  }
}

}  // namespace
}  // namespace zq
