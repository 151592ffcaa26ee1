// Connection over a socketpair: reads with the input split at every offset, limits, closes,
// waits, deadlines, the intercepts and the wake-up by another thread.
#include "platform/connection.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "net_test_support.h"
#include "platform/errors.h"

namespace wendlock::platform {
namespace {

using std::chrono::milliseconds;

// Everything the handlers read in one message: a version byte, three raw bytes, a NUL-ended
// user id, a CR LF line and a fixed-length tail.
const std::string kMessage = std::string("\x05\x01\x02\x03user\0", 9) + "GET / HTTP/1.0\r\ntail";

void ExpectMessageRead(Connection& reader) {
  EXPECT_EQ(reader.ReadByte(), 5);
  EXPECT_EQ(reader.ReadBytes(3), (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(reader.ReadUntil(0), "user");
  EXPECT_EQ(reader.ReadLine(), "GET / HTTP/1.0");
  EXPECT_EQ(reader.ReadText(4), "tail");
}

TEST(ConnectionReads, ReturnTheSameWhereverTheInputIsSplit) {
  for (std::size_t split = 0; split <= kMessage.size(); ++split) {
    SCOPED_TRACE("split at " + std::to_string(split));
    auto [reader, writer] = test::ConnectionPair();
    writer.Write(std::string_view(kMessage).substr(0, split));
    // Take in the first part alone, so the reads meet a buffer that ends mid-field.
    ASSERT_TRUE(reader.WaitForInputCount(split, DeadlineAfter(test::kTestTimeout)));
    writer.Write(std::string_view(kMessage).substr(split));
    ExpectMessageRead(reader);
    EXPECT_FALSE(reader.HasPendingInput());
  }
}

TEST(ConnectionReads, ReturnTheSameWithOneByteReceives) {
  auto [reader, writer] = test::ConnectionPair();
  reader.SetReceiveChunk(1);
  writer.Write(kMessage);
  ExpectMessageRead(reader);
}

TEST(ConnectionReads, LimitTheLineLength) {
  struct Case {
    std::string FInput;
    std::size_t FLimit;
    bool FAccepted;
  };
  const Case cases[] = {
      {"12345678\n", 8, true},
      {"123456789\n", 8, false},
      {"123456789", 8, false},  // no terminator yet, but already too long
      {std::string(kMaxLineLength, 'a') + "\n", kMaxLineLength, true},
      {std::string(kMaxLineLength + 1, 'a') + "\n", kMaxLineLength, false},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.FInput.size());
    auto [reader, writer] = test::ConnectionPair();
    writer.Write(test.FInput);
    if (test.FAccepted) {
      EXPECT_EQ(reader.ReadUntil('\n', test.FLimit).size(), test.FLimit);
      continue;
    }
    try {
      static_cast<void>(reader.ReadUntil('\n', test.FLimit));
      ADD_FAILURE() << "no exception";
    } catch (const EProtocolError& error) {
      EXPECT_STREQ(error.what(), "Max line length exceeded.");
    }
  }
}

TEST(ConnectionReads, ReadLineDropsOnlyOneCarriageReturn) {
  auto [reader, writer] = test::ConnectionPair();
  writer.Write("a\r\r\nb\n");
  EXPECT_EQ(reader.ReadLine(), "a\r");
  EXPECT_EQ(reader.ReadLine(), "b");
}

TEST(ConnectionClose, RaisesGracefulCloseWhenThePeerLeavesMidRead) {
  auto [reader, writer] = test::ConnectionPair();
  writer.Write("ab");
  writer.Close();
  try {
    static_cast<void>(reader.ReadText(3));
    FAIL() << "no exception";
  } catch (const EConnClosedGracefully& error) {
    EXPECT_STREQ(error.what(), "Connection Closed Gracefully.");
  }
  // The two bytes stay pending, so the connection counts as open until they are read.
  EXPECT_TRUE(reader.IsOpen());
  EXPECT_NO_THROW(reader.CheckForDisconnect());
  EXPECT_EQ(reader.ReadText(2), "ab");
  EXPECT_FALSE(reader.IsOpen());
  EXPECT_THROW(reader.CheckForDisconnect(), EConnClosedGracefully);
}

TEST(ConnectionClose, ReadUntilCloseReturnsAllAndHonoursItsBound) {
  {
    auto [reader, writer] = test::ConnectionPair();
    writer.Write("response body");
    writer.Close();
    EXPECT_EQ(reader.ReadUntilClose(100), "response body");
  }
  auto [reader, writer] = test::ConnectionPair();
  writer.Write(std::string(200, 'x'));
  writer.Close();
  EXPECT_THROW(static_cast<void>(reader.ReadUntilClose(100)), EProtocolError);
}

TEST(ConnectionClose, LocalCloseEndsReadsAndDropsPendingInput) {
  auto [reader, writer] = test::ConnectionPair();
  writer.Write("pending");
  ASSERT_TRUE(reader.WaitForData(test::kTestTimeout));
  reader.Close();
  EXPECT_TRUE(reader.IsClosedLocally());
  EXPECT_FALSE(reader.IsOpen());
  EXPECT_THROW(static_cast<void>(reader.ReadByte()), EConnClosedGracefully);
  EXPECT_TRUE(writer.WaitForData(test::kTestTimeout) == false && !writer.IsOpen());
}

// The peer reads the reply and the end of stream while the lingering side still drains what
// the peer sends, and the drain ends when the peer closes, at the byte bound, or in time.
TEST(ConnectionClose, LingeringCloseEndsTheSendingSideAndDrainsWithinItsBounds) {
  {
    auto [closing, peer] = test::ConnectionPair();
    closing.Write("reply");
    std::thread linger([&closing] { closing.LingeringClose(milliseconds(60000)); });
    peer.Write(std::string(100000, 'b'));
    EXPECT_EQ(peer.ReadUntilClose(100), "reply");
    peer.Close();
    linger.join();
    EXPECT_TRUE(closing.IsClosedLocally());
  }
  {
    auto [closing, peer] = test::ConnectionPair();
    peer.Write(std::string(3000, 'b'));
    closing.LingeringClose(milliseconds(60000), 1000);
    EXPECT_TRUE(closing.IsClosedLocally()) << "the byte bound ended the drain";
  }
  {
    auto [closing, peer] = test::ConnectionPair();
    closing.LingeringClose(milliseconds(50));
    EXPECT_TRUE(closing.IsClosedLocally()) << "the time bound ended the drain";
    EXPECT_EQ(peer.ReadUntilClose(100), "");
  }
}

TEST(ConnectionClose, WriteToAGonePeerFailsWithoutKillingTheProcess) {
  auto [writer, reader] = test::ConnectionPair();
  reader.Close();
  try {
    writer.Write("x");
    FAIL() << "no exception";
  } catch (const ESocketError& error) {
    EXPECT_STREQ(error.what(), "Broken pipe");
  }
}

TEST(ConnectionWaits, WaitForDataTimesOutAndSeesArrivals) {
  auto [reader, writer] = test::ConnectionPair();
  EXPECT_FALSE(reader.WaitForData(milliseconds(20)));
  EXPECT_TRUE(reader.IsOpen());
  writer.Write("z");
  EXPECT_TRUE(reader.WaitForData(test::kTestTimeout));
  EXPECT_EQ(reader.PendingCount(), 1U);
  // With input pending it answers at once.
  EXPECT_TRUE(reader.WaitForData(milliseconds(0)));
}

TEST(ConnectionWaits, DeadlineEndsAReadThatGetsNothing) {
  // Right after a write the read waits before it tries the socket: the deadline holds there too.
  for (const bool wrote_first : {false, true}) {
    SCOPED_TRACE(wrote_first ? "after a write" : "first");
    auto [reader, writer] = test::ConnectionPair();
    if (wrote_first) {
      reader.Write("question");
    }
    reader.SetDeadline(DeadlineAfter(milliseconds(20)));
    try {
      static_cast<void>(reader.ReadByte());
      FAIL() << "no exception";
    } catch (const ETimeout& error) {
      EXPECT_STREQ(error.what(), "Read timed out.");
    }
  }
}

TEST(ConnectionWaits, ReadAvailableMovesAtMostWhatIsAsked) {
  auto [reader, writer] = test::ConnectionPair();
  writer.Write("0123456789");
  ASSERT_TRUE(reader.WaitForInputCount(10, DeadlineAfter(test::kTestTimeout)));
  std::uint8_t buffer[4];
  EXPECT_EQ(reader.ReadAvailable(buffer), 4U);
  EXPECT_EQ(std::string(buffer, buffer + 4), "0123");
  EXPECT_EQ(reader.PendingCount(), 6U);
}

TEST(ConnectionWaits, ReadSomeNowTakesPendingBytesFirstThenTheSocketThenReportsTheEnd) {
  auto [reader, writer] = test::ConnectionPair();
  std::string seen;
  reader.SetReceiveIntercept([&](std::span<const std::uint8_t> bytes) {
    seen.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  });
  writer.Write("held");
  ASSERT_TRUE(reader.WaitForInputCount(4, DeadlineAfter(test::kTestTimeout)));
  writer.Write("fresh");
  ASSERT_TRUE(test::Eventually([&, &reader = reader] {
    int queued = 0;
    return ::ioctl(reader.Descriptor(), FIONREAD, &queued) == 0 && queued == 5;
  }));
  std::uint8_t buffer[16];
  // The buffered bytes come alone, before anything the socket holds.
  ASSERT_EQ(reader.ReadSomeNow(buffer), 4U);
  EXPECT_EQ(std::string(buffer, buffer + 4), "held");
  ASSERT_EQ(reader.ReadSomeNow(buffer), 5U);
  EXPECT_EQ(std::string(buffer, buffer + 5), "fresh");
  EXPECT_EQ(reader.ReadSomeNow(buffer), 0U);
  EXPECT_FALSE(reader.HasInputEnded());
  writer.Close();
  ASSERT_TRUE(test::Eventually([&] {
    static_cast<void>(reader.ReadSomeNow(buffer));
    return reader.HasInputEnded();
  }));
  // A read straight into the caller's buffer is still seen by the intercept.
  EXPECT_EQ(seen, "heldfresh");
}

// An idle connection held a whole receive block from its first wait on, before any byte.
TEST(ConnectionMemory, TakesTheInputBlockWithTheFirstByteAndGivesItUpToADirectReader) {
  auto [reader, writer] = test::ConnectionPair();
  EXPECT_FALSE(reader.WaitForData(milliseconds(20)));
  EXPECT_TRUE(reader.IsOpen());
  EXPECT_FALSE(reader.ReceiveAvailable());
  EXPECT_EQ(reader.InputBufferCapacity(), 0U) << "idle";
  writer.Write("hi");
  EXPECT_EQ(reader.ReadByte(), 'h');
  EXPECT_EQ(reader.InputBufferCapacity(), kDefaultReceiveChunk) << "after the first byte";
  std::uint8_t buffer[8];
  // A pending byte keeps the block; once it is taken, reads go straight to the caller.
  ASSERT_EQ(reader.ReadSomeNow(buffer), 1U);
  EXPECT_EQ(reader.InputBufferCapacity(), kDefaultReceiveChunk) << "while a byte was pending";
  EXPECT_EQ(reader.ReadSomeNow(buffer), 0U);
  EXPECT_EQ(reader.InputBufferCapacity(), 0U) << "reading straight into the caller's buffer";
  writer.Write("again");
  EXPECT_EQ(reader.ReadText(5), "again");
}

TEST(ConnectionIntercepts, SeeEveryByteReceivedAndCountEveryByteWritten) {
  auto [reader, writer] = test::ConnectionPair();
  std::string intercepted;
  reader.SetReceiveIntercept(
      [&](std::span<const std::uint8_t> bytes) { intercepted.append(bytes.begin(), bytes.end()); });
  std::vector<std::size_t> written;
  writer.SetWriteNotification([&](std::size_t count) { written.push_back(count); });
  writer.Write("hello ");
  writer.WriteLine("world");
  EXPECT_EQ(reader.ReadLine(), "hello world");
  EXPECT_EQ(intercepted, "hello world\r\n");
  EXPECT_EQ(std::accumulate(written.begin(), written.end(), std::size_t{0}), 13U);
}

// Shuts `reader` down from this thread while another one blocks in ReadByte; returns what
// that read threw.
std::exception_ptr FailureOfAReadEndedByShutdown(Connection& reader) {
  std::exception_ptr failure;
  std::thread blocked([&] {
    try {
      static_cast<void>(reader.ReadByte());
    } catch (...) {
      failure = std::current_exception();
    }
  });
  reader.Group().ShutdownAll();
  blocked.join();
  return failure;
}

TEST(ConnectionWakeUp, ShutdownFromAnotherThreadEndsABlockedRead) {
  auto [reader, writer] = test::ConnectionPair();
  const std::exception_ptr failure = FailureOfAReadEndedByShutdown(reader);
  ASSERT_TRUE(failure);
  EXPECT_THROW(std::rethrow_exception(failure), EConnClosedGracefully);
  EXPECT_TRUE(reader.IsClosedLocally());
}

// A read right after a write waits for the socket before it tries it; the answer and a
// shutdown must still end that wait as they end any other (the deadline: above).
TEST(ConnectionWakeUp, AReadRightAfterAWriteEndsWithTheAnswerOrAShutdown) {
  {
    auto [reader, writer] = test::ConnectionPair();
    reader.Write("question");
    EXPECT_EQ(writer.ReadText(8), "question");
    writer.Write("answer");
    EXPECT_EQ(reader.ReadText(6), "answer");
  }
  {
    auto [reader, writer] = test::ConnectionPair();
    reader.Write("question");
    const std::exception_ptr failure = FailureOfAReadEndedByShutdown(reader);
    ASSERT_TRUE(failure);
    EXPECT_THROW(std::rethrow_exception(failure), EConnClosedGracefully);
  }
}

// A stop that must not lose bytes already read ends the input only: a blocked read ends, the
// pending input is still taken, and writes go on.
TEST(ConnectionWakeUp, ShutdownReadsEndsABlockedReadAndLetsWritesGoOn) {
  auto [reader, writer] = test::ConnectionPair();
  writer.Write("ab");
  EXPECT_EQ(reader.ReadByte(), 'a');
  std::exception_ptr failure;
  std::thread blocked([&reader, &failure] {
    try {
      static_cast<void>(reader.ReadText(2));
    } catch (...) {
      failure = std::current_exception();
    }
  });
  reader.Group().ShutdownReads();
  blocked.join();
  ASSERT_TRUE(failure);
  EXPECT_THROW(std::rethrow_exception(failure), EConnClosedGracefully);
  EXPECT_EQ(reader.ReadByte(), 'b') << "pending input is still taken";
  EXPECT_TRUE(reader.HasInputEnded());
  reader.Write("still");
  EXPECT_EQ(writer.ReadText(5), "still");
}

TEST(ConnectionWakeUp, ShutdownFromAnotherThreadEndsABlockedWrite) {
  auto [writer, idle_reader] = test::ConnectionPair();
  std::exception_ptr failure;
  std::thread blocked([&] {
    try {
      // Far more than a socketpair buffers, so the write must block on the idle reader.
      writer.Write(std::string(16 * 1024 * 1024, 'w'));
    } catch (...) {
      failure = std::current_exception();
    }
  });
  writer.Group().ShutdownAll();
  blocked.join();
  ASSERT_TRUE(failure);
  EXPECT_THROW(std::rethrow_exception(failure), ESocketError);
}

}  // namespace
}  // namespace wendlock::platform
