// Connection: the input buffer, the waits with deadlines, and the switch to TLS.
#include "platform/connection.h"

#include <algorithm>
#include <cstring>

#include "platform/errors.h"
#include "platform/tls.h"

namespace wendlock::platform {
namespace {

short PollEventsFor(StreamWait wait) { return wait == StreamWait::kWritable ? POLLOUT : POLLIN; }

std::string AsText(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

// The initializers run in the order the members are declared: the stream needs the descriptor of
// FSocket, and FGroup needs FOwnGroup, so both must stay declared after what they use.
Connection::Connection(Socket&& socket, ShutdownGroup* group)
    : FSocket(std::move(socket)),
      FOwnGroup(group == nullptr ? std::make_unique<ShutdownGroup>() : nullptr),
      FGroup(group == nullptr ? FOwnGroup.get() : group),
      FStream(std::make_unique<SocketStream>(FSocket.Descriptor())) {
  FGroup->Join(FSocket.Descriptor());
}

// Leaving comes before the members are destroyed, so the group forgets the descriptor while its
// number still belongs to this connection.
Connection::~Connection() {
  if (FSocket.IsValid()) {
    FGroup->Leave(FSocket.Descriptor());
  }
}

// The raw pointers FGroup and FTls stay right after a move, because an own group and the stream
// live on the heap and only their owners change hands.
Connection::Connection(Connection&& other) noexcept = default;

// The one way by which bytes enter FInput. A caller that waits must still loop: kNothing can come
// back even with `wait` set, when the stream made no progress but named nothing to wait for.
Connection::Received Connection::ReceiveChunk(bool wait, Deadline deadline) {
  while (true) {
    if (FReadClosed) {
      return Received::kClosed;
    }
    if (IsInputShutDown()) {
      FReadClosed = true;
      return Received::kClosed;
    }
    if (!FInput.HasStorage() && FStream->BufferedCount() == 0) {
      // The input buffer is made once the first bytes are there, so an idle connection holds
      // none: look (or wait) for them first.
      if (PollOne(FSocket.Descriptor(), InputWaitEvents(), wait ? deadline : Clock::now()) == 0) {
        // Without `wait` the deadline is the present moment, so the poll only looks, and its
        // running out means nothing is there yet rather than a time-out.
        return wait ? Received::kTimedOut : Received::kNothing;
      }
    }
    const std::span<std::uint8_t> room = FInput.Reserve(FReceiveChunk);
    const StreamResult result = FStream->ReadSome(room);
    // A TLS read may have to send first. Remembering this makes InputWaitEvents ask for POLLOUT;
    // waiting for input instead could last until the deadline.
    FReadWantsWrite = result.FWait == StreamWait::kWritable;
    if (result.FCount > 0) {
      FAwaitsAnswer = false;
      FInput.Commit(result.FCount);
      TellReceived(room.first(result.FCount));
      return Received::kBytes;
    }
    if (result.FWait == StreamWait::kClosed) {
      NotePeerEnded();
      return Received::kClosed;
    }
    if (!wait || result.FWait == StreamWait::kNone) {
      return Received::kNothing;
    }
    // After the poll the loop starts again at the closing checks, so a wait ended by a group
    // shutdown reports a close.
    if (PollOne(FSocket.Descriptor(), PollEventsFor(result.FWait), deadline) == 0) {
      return Received::kTimedOut;
    }
  }
}

void Connection::TellReceived(std::span<const std::uint8_t> bytes) {
  if (FOnReceive) {
    FOnReceive(bytes);
  }
  if (FOnReceiveCount) {
    FOnReceiveCount(bytes.size());
  }
}

void Connection::Require(std::size_t count) {
  while (FInput.Size() < count) {
    // Polling first is only right for a plain stream, since TLS may hold decrypted bytes the poll
    // cannot see. A connection closed here skips it, and ReceiveChunk reports the close.
    if (FAwaitsAnswer && FInput.IsEmpty() && FTls == nullptr && !IsClosedLocally()) {
      // The peer's answer to what was just written takes a round trip: a read now would
      // only find nothing, so wait first.
      FAwaitsAnswer = false;
      if (PollOne(FSocket.Descriptor(), POLLIN, FDeadline) == 0) {
        throw ETimeout("Read timed out.");
      }
    }
    switch (ReceiveChunk(true, FDeadline)) {
      case Received::kBytes:
      case Received::kNothing:
        break;
      case Received::kClosed:
        throw EConnClosedGracefully();
      case Received::kTimedOut:
        throw ETimeout("Read timed out.");
    }
  }
}

std::uint8_t Connection::ReadByte() {
  Require(1);
  const std::uint8_t byte = FInput.Data()[0];
  FInput.Consume(1);
  return byte;
}

void Connection::ReadExact(std::span<std::uint8_t> out) {
  // Nothing is taken until all of it has arrived, so after a time-out the bytes received so far
  // are still in the input buffer.
  Require(out.size());
  static_cast<void>(FInput.Take(out));
}

std::vector<std::uint8_t> Connection::ReadBytes(std::size_t count) {
  std::vector<std::uint8_t> bytes(count);
  ReadExact(bytes);
  return bytes;
}

std::string Connection::ReadText(std::size_t count) {
  Require(count);
  std::string text = AsText(FInput.Data().first(count));
  FInput.Consume(count);
  return text;
}

std::string Connection::ReadUntil(std::uint8_t terminator, std::size_t max_length) {
  std::size_t scanned = 0;
  while (true) {
    // The view is taken afresh on each pass because Require adds to the buffer. With max_length 4,
    // "abcd" and its terminator pass, while five bytes without a terminator throw.
    const std::span<const std::uint8_t> held = FInput.Data();
    // A terminator counts only within the first max_length + 1 bytes.
    const std::size_t limit = std::min(held.size(), max_length + 1);
    const auto begin = held.begin() + static_cast<std::ptrdiff_t>(scanned);
    const auto end = held.begin() + static_cast<std::ptrdiff_t>(limit);
    const auto found = std::find(begin, end, terminator);
    if (found != end) {
      const auto length = static_cast<std::size_t>(found - held.begin());
      std::string line = AsText(held.first(length));
      FInput.Consume(length + 1);
      return line;
    }
    if (held.size() > max_length) {
      throw EProtocolError("Max line length exceeded.");
    }
    // The bytes searched so far are not searched again. Asking for one byte more than is held then
    // forces at least one receive.
    scanned = limit;
    Require(held.size() + 1);
  }
}

std::string Connection::ReadLine(std::size_t max_length) {
  std::string line = ReadUntil('\n', max_length);
  // The carriage return counts towards max_length, as it is removed only after the search: with a
  // limit of 4, "abcd" followed by CR LF is too long.
  if (!line.empty() && line.back() == '\r') {
    line.pop_back();
  }
  return line;
}

std::string Connection::ReadUntilClose(std::size_t max_bytes) {
  while (true) {
    // Checked after each receive and before the next, so exactly max_bytes pass, and the text
    // returned at the close is never longer.
    if (FInput.Size() > max_bytes) {
      throw EProtocolError("Input exceeds the size limit.");
    }
    switch (ReceiveChunk(true, FDeadline)) {
      case Received::kBytes:
      case Received::kNothing:
        break;
      case Received::kClosed: {
        std::string text = AsText(FInput.Data());
        FInput.Clear();
        return text;
      }
      case Received::kTimedOut:
        throw ETimeout("Read timed out.");
    }
  }
}

bool Connection::IsOpen() {
  if (HasPendingInput()) {
    return true;
  }
  if (FReadClosed || IsClosedLocally()) {
    return false;
  }
  // Bytes received by this test stay in the input buffer for the next read. Finding nothing counts
  // as open; only an end of stream or a shutdown does not.
  return ReceiveChunk(false, std::nullopt) != Received::kClosed;
}

std::size_t Connection::PendingCount() const { return FInput.Size() + FStream->BufferedCount(); }

bool Connection::WaitForData(std::chrono::milliseconds timeout) {
  if (HasPendingInput()) {
    return true;
  }
  Deadline deadline = DeadlineAfter(timeout);
  if (FDeadline && *FDeadline < *deadline) {
    deadline = FDeadline;
  }
  return ReceiveChunk(true, deadline) == Received::kBytes;
}

bool Connection::WaitForInputCount(std::size_t count, Deadline deadline) {
  // Only the input buffer counts here, so bytes TLS holds are first moved over by ReceiveChunk.
  // The limit is the `deadline` passed in, not the one from SetDeadline.
  while (FInput.Size() < count) {
    const Received received = ReceiveChunk(true, deadline);
    if (received == Received::kClosed || received == Received::kTimedOut) {
      return false;
    }
  }
  return true;
}

bool Connection::ReceiveAvailable() {
  return ReceiveChunk(false, std::nullopt) == Received::kBytes;
}

std::size_t Connection::ReadAvailable(std::span<std::uint8_t> out) {
  // Only bytes TLS already holds cause a read. On a plain connection the socket is not tried, so a
  // count of 0 does not mean that the peer closed.
  if (FInput.IsEmpty() && FStream->BufferedCount() > 0) {
    static_cast<void>(ReceiveChunk(false, std::nullopt));
  }
  return FInput.Take(out);
}

std::size_t Connection::ReadSomeNow(std::span<std::uint8_t> out) {
  // An empty `out` must stop here: a read of zero bytes would look like the peer's end of stream
  // and close the input for good.
  if (!FInput.IsEmpty() || out.empty()) {
    return FInput.Take(out);
  }
  // The caller reads straight into its own buffer from now on (a relay), so the input buffer
  // of the handshake is not needed any more.
  FInput.ReleaseIfEmpty();
  if (FReadClosed) {
    return 0;
  }
  if (IsInputShutDown()) {
    FReadClosed = true;
    return 0;
  }
  const StreamResult result = FStream->ReadSome(out);
  FReadWantsWrite = result.FWait == StreamWait::kWritable;
  if (result.FCount > 0) {
    TellReceived(out.first(result.FCount));
    return result.FCount;
  }
  if (result.FWait == StreamWait::kClosed) {
    NotePeerEnded();
  }
  return 0;
}

bool Connection::HasInputEnded() const {
  // The peer's end may have been read while earlier bytes still wait in the buffer; the input has
  // ended only when those are gone too.
  return (FReadClosed || IsInputShutDown()) && !HasPendingInput();
}

void Connection::CheckForDisconnect() const {
  if (HasInputEnded()) {
    throw EConnClosedGracefully();
  }
}

void Connection::Write(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const StreamResult result = FStream->WriteSome(bytes);
    if (result.FCount > 0) {
      bytes = bytes.subspan(result.FCount);
      FAwaitsAnswer = true;
      if (FOnWrite) {
        FOnWrite(result.FCount);
      }
      continue;
    }
    if (result.FWait == StreamWait::kNone) {
      continue;
    }
    // The deadline is a fixed point in time, not renewed for each part, so a peer that reads
    // slowly cannot stretch a long write beyond it. Under TLS the wait may be for input.
    if (PollOne(FSocket.Descriptor(), PollEventsFor(result.FWait), FDeadline) == 0) {
      throw ETimeout("Write timed out.");
    }
  }
}

void Connection::Write(std::string_view text) {
  Write({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

void Connection::WriteLine(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 2);
  line.append(text);
  line.append("\r\n");
  // Text and line end are joined first so that they go out in one Write, not as two small sends.
  Write(line);
}

void Connection::Close() noexcept {
  if (FClosedHere) {
    return;
  }
  FClosedHere = true;
  FReadClosed = true;
  FInput.Clear();
  // This must come before the socket is shut down, as close_notify can no longer be sent
  // afterwards.
  FStream->SendClose();
  // A plain socket whose peer has ended its stream and whose own end was sent has nothing left
  // to shut down: the call would only fail (ENOTCONN), and a relay closes two per connection.
  if (FTls != nullptr || !FPeerEnded || !FSendingEnded) {
    FSocket.Shutdown();
  }
}

void Connection::ShutdownSending() noexcept {
  if (IsClosedLocally()) {
    return;
  }
  FStream->SendClose();
  FSocket.ShutdownSending();
  FSendingEnded = true;
}

bool Connection::IsClosedLocally() const { return FClosedHere || FGroup->IsShutDown(); }

bool Connection::IsInputShutDown() const {
  // Bytes TLS already holds decrypted are still input: a read takes them without the socket.
  return (IsClosedLocally() || FGroup->AreReadsShutDown()) && FStream->BufferedCount() == 0;
}

// The new stream replaces the plain one only after the handshake is complete. If it throws, the
// bytes taken from the input buffer are lost with the TLS stream, so the connection cannot go on
// as plain.
void Connection::Handshake(std::unique_ptr<TlsStream> stream, Deadline deadline) {
  while (true) {
    const StreamWait wait = stream->Handshake();
    if (wait == StreamWait::kNone) {
      break;
    }
    if (PollOne(FSocket.Descriptor(), PollEventsFor(wait), deadline) == 0) {
      throw ETimeout("TLS handshake timed out.");
    }
  }
  // The pointer is taken before the move empties `stream`. FTls owns nothing; it refers to the
  // object FStream now holds.
  FTls = stream.get();
  FStream = std::move(stream);
}

void Connection::StartTls(const TlsServerContext& context, Deadline deadline) {
  // TakeAll hands over bytes read too early, such as a client hello a parser peeked at. Left in
  // the buffer, they would be missing from the handshake and later be read as if decrypted.
  Handshake(std::make_unique<TlsStream>(context.Raw(), TlsRole::kServer, FSocket.Descriptor(),
                                        FInput.TakeAll()),
            deadline);
}

void Connection::StartTls(const TlsClientContext& context, Deadline deadline) {
  Handshake(std::make_unique<TlsStream>(context.Raw(), TlsRole::kClient, FSocket.Descriptor(),
                                        FInput.TakeAll()),
            deadline);
}

std::string Connection::TlsProtocol() const { return FTls == nullptr ? "" : FTls->ProtocolName(); }

short Connection::InputWaitEvents() const { return FReadWantsWrite ? POLLOUT : POLLIN; }

void Connection::LingeringClose(std::chrono::milliseconds time, std::size_t max_bytes) noexcept {
  if (!IsClosedLocally()) {
    try {
      ShutdownSending();
      // One deadline covers the whole drain, so a peer that sends a little at a time cannot
      // prolong it. By default, full chunks of 32768 bytes reach the limit of 1048576 after 32
      // receives.
      const Deadline deadline = DeadlineAfter(time);
      std::size_t dropped = FInput.Size();
      FInput.Clear();
      while (dropped < max_bytes) {
        const Received received = ReceiveChunk(true, deadline);
        if (received == Received::kClosed || received == Received::kTimedOut) {
          break;
        }
        dropped += FInput.Size();
        FInput.Clear();
      }
    } catch (const std::exception&) {
      // A failing peer needs no more patience.
    }
  }
  // Runs after an error or a time-out too. When a plain peer's end was read above, both directions
  // have ended and Close skips the socket shutdown.
  Close();
}

}  // namespace wendlock::platform
