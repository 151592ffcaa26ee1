// Connection: buffered I/O on one TCP connection, plain or TLS. The reads the protocol
// handlers make (byte, exact count, line, until close), the open and pending tests, waits with
// time-outs, the receive intercept and write notification, and the switch to TLS.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/byte_stream.h"
#include "platform/input_buffer.h"
#include "platform/shutdown_group.h"
#include "platform/socket.h"

namespace wendlock::platform {

class TlsServerContext;
class TlsClientContext;
class TlsStream;

// The longest line ReadLine and ReadUntil accept by default, terminator not counted.
inline constexpr std::size_t kMaxLineLength = 16384;
// Bytes taken from the socket per receive unless SetReceiveChunk says otherwise.
inline constexpr std::size_t kDefaultReceiveChunk = 32768;
// How long, and for how many bytes, LingeringClose drains a peer that goes on sending.
inline constexpr std::chrono::milliseconds kLingerTime{1000};
inline constexpr std::size_t kLingerBytes = std::size_t{1} << 20;

// Sees every block of bytes as it enters the input buffer (after TLS decryption), before any
// reader; it must not change them. Connection thread.
using ReceiveIntercept = std::function<void(std::span<const std::uint8_t> bytes)>;
// Told the size of every block received, spliced blocks included, for a caller that only
// counts: unlike a receive intercept it lets a relay splice. Connection thread.
using ReceiveCount = std::function<void(std::size_t count)>;
// Told the number of bytes of every successful send (a long write reports in parts).
// Connection thread.
using WriteNotification = std::function<void(std::size_t count)>;

// One TCP connection with an input buffer, first plain, switched to TLS on demand.
//
// Thread rules: the owning thread (the connection's own thread; the listener thread before
// that one starts) calls every method. Other threads reach the connection only through
// Group().ShutdownAll(), which wakes the owner from any wait: its reads then report a close
// and its writes fail. Writes hold no lock while they block.
//
// Failures: reads that need more bytes than arrive throw EConnClosedGracefully ("Connection
// Closed Gracefully.") when the peer closed or the socket was shut down here; every call that
// waits throws ETimeout when the deadline (SetDeadline) passes; network failures throw
// ESocketError with the system's message, TLS failures ETlsError with OpenSSL's reason.
class Connection final {
 public:
  // Takes over `socket`, which must be a non-blocking TCP socket (Socket::Open and accept
  // give such), connected or still connecting. The connection joins `group` (which must
  // outlive it) or, without one, a group of its own.
  explicit Connection(Socket&& socket, ShutdownGroup* group = nullptr);
  // Leaves the group and closes the descriptor. No close_notify is sent; call Close first.
  ~Connection();
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&&) = delete;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // ---- Reads. Each takes what the input buffer holds first and waits for the rest.
  [[nodiscard]] std::uint8_t ReadByte();
  // Fills `out` completely.
  void ReadExact(std::span<std::uint8_t> out);
  [[nodiscard]] std::vector<std::uint8_t> ReadBytes(std::size_t count);
  // `count` bytes as text, unchanged.
  [[nodiscard]] std::string ReadText(std::size_t count);
  // The bytes up to `terminator`, which is consumed and not returned. When no terminator
  // comes within `max_length` bytes, throws EProtocolError ("Max line length exceeded.").
  [[nodiscard]] std::string ReadUntil(std::uint8_t terminator,
                                      std::size_t max_length = kMaxLineLength);
  // ReadUntil('\n', max_length) without one carriage return at the end.
  [[nodiscard]] std::string ReadLine(std::size_t max_length = kMaxLineLength);
  // Everything until the peer closes. When more than `max_bytes` arrive, throws
  // EProtocolError ("Input exceeds the size limit."); the bytes read stay buffered.
  [[nodiscard]] std::string ReadUntilClose(std::size_t max_bytes);

  // ---- Pending input and waits.
  // True while input is pending, or while neither side has closed the connection. When no
  // input is pending it takes in what the socket already holds, without waiting, to learn
  // whether the peer closed. Throws for a network failure.
  [[nodiscard]] bool IsOpen();
  // Bytes ready to read without touching the socket: the input buffer and what TLS holds
  // decrypted.
  [[nodiscard]] std::size_t PendingCount() const;
  [[nodiscard]] bool HasPendingInput() const { return PendingCount() > 0; }
  // Waits up to `timeout` (or the deadline, when earlier) for input; true when input is
  // pending afterwards. Returns at once when input is pending already, TLS-held bytes
  // included. False after a close or when the time runs out; network failures throw.
  [[nodiscard]] bool WaitForData(std::chrono::milliseconds timeout);
  // Waits until at least `count` bytes sit in the input buffer; false when the connection
  // closes or `deadline` passes first.
  [[nodiscard]] bool WaitForInputCount(std::size_t count, Deadline deadline);
  // Takes in one receive chunk that is there now, without waiting; true when bytes came.
  bool ReceiveAvailable();
  // Moves up to out.size() pending bytes into `out` without waiting; returns the count.
  std::size_t ReadAvailable(std::span<std::uint8_t> out);
  // Drops the first `count` bytes of the input buffer (at most what it holds), for bytes a
  // parser has already seen through PeekInput.
  void DropInput(std::size_t count) { FInput.Consume(std::min(count, FInput.Size())); }
  // Moves up to out.size() bytes into `out` without waiting: pending input first, otherwise
  // one read from the socket straight into `out`, so a relay copies no byte twice. Returns
  // the count; 0 when nothing is there now or the input has ended (HasInputEnded).
  std::size_t ReadSomeNow(std::span<std::uint8_t> out);
  // True once the peer closed (or the socket was shut down here) and no input is pending.
  [[nodiscard]] bool HasInputEnded() const;
  // Bytes the input buffer has room for: 0 until the first bytes arrive, and again once a
  // caller reads straight into its own buffer (ReadSomeNow) with nothing pending, so an idle
  // connection or tunnel holds no input block. For memory accounting and tests.
  [[nodiscard]] std::size_t InputBufferCapacity() const { return FInput.Capacity(); }
  // Gives the input block back when nothing is pending, for a caller that takes this
  // connection's bytes past the buffer from now on (a spliced relay); a later read makes a
  // new one.
  void ReleaseInputBlock() { FInput.ReleaseIfEmpty(); }
  // The bytes of the input buffer, not consumed.
  [[nodiscard]] std::span<const std::uint8_t> PeekInput() const { return FInput.Data(); }
  // Throws EConnClosedGracefully when the peer closed (or the socket was shut down here) and
  // no input is pending. Does not read.
  void CheckForDisconnect() const;

  // ---- Zero-copy moves for the relay (connection_splice.cpp), plain sockets only.
  enum class SocketInput { kNothing, kData, kEnded };
  // What the socket holds now, looked at without taking a byte or waiting: bytes, an end of
  // stream (then HasInputEnded, as after a read), or nothing yet. A socket closed here counts
  // as ended. Throws ESocketError for a network failure.
  [[nodiscard]] SocketInput PeekSocketInput();
  // True when bytes may leave this connection's socket by splice: plain, nothing pending here
  // and no receive intercept, which must see every byte (a receive count may be set).
  [[nodiscard]] bool CanSpliceFrom() const;
  // Moves up to `count` bytes from the socket into the pipe whose write end is `pipe_in`,
  // without waiting (the pipe must have room). Returns the count; 0 when nothing is there now
  // or the input has ended (HasInputEnded); no value, with nothing moved, when the socket
  // refuses splice. The receive count is told what moved. Throws ESocketError for a network
  // failure, as a read does.
  [[nodiscard]] std::optional<std::size_t> SpliceFromSocket(int pipe_in, std::size_t count);
  // Moves `count` bytes that wait in the pipe whose read end is `pipe_out` to the socket,
  // waiting as Write does and telling the write notification each part. Returns the count
  // moved, which is short of `count` only when the socket refuses splice: the rest stays in
  // the pipe. Throws what Write throws. Raises SIGPIPE on a peer that is gone, as a plain
  // write(2) would: the caller blocks or ignores it. With `more_follows` the system may hold
  // back a last part smaller than a segment until the next move (MSG_MORE): only for a caller
  // whose next move comes at once.
  std::size_t SpliceToSocket(int pipe_out, std::size_t count, bool more_follows = false);
  // Bytes the socket holds that no read has taken yet; 0 under TLS or when it cannot tell.
  [[nodiscard]] std::size_t QueuedSocketInput() const;

  // ---- Writes. Each sends everything or throws; a peer that does not read blocks the write
  // until the deadline or a shutdown.
  void Write(std::span<const std::uint8_t> bytes);
  void Write(std::string_view text);
  // `text` and CR LF.
  void WriteLine(std::string_view text);

  // ---- Closing.
  // Sends close_notify under TLS, shuts down both directions (unless both have ended already:
  // the peer's end was read and ShutdownSending sent this side's) and drops pending input;
  // reads then report a close, IsOpen is false. The descriptor stays until destruction, so a
  // shutdown from another thread can never reach a reused number.
  void Close() noexcept;
  // Ends the sending direction only: close_notify under TLS, then a shutdown of the socket's
  // sending side, so the peer reads an end of stream while reads here go on. Later writes
  // fail. Nothing when the connection was closed here.
  void ShutdownSending() noexcept;
  // True once Close ran or the group was shut down: the socket was closed on this side.
  [[nodiscard]] bool IsClosedLocally() const;
  // Any thread, as long as the connection exists.
  [[nodiscard]] ShutdownGroup& Group() const { return *FGroup; }
  // Ends the connection after a final reply while the peer may still be sending (a body
  // nobody will read): ends the sending direction (close_notify under TLS), takes in and
  // drops what arrives until the peer closes, `max_bytes` came or `time` passed, then closes
  // as Close does. Closing with input unread, or with more on its way, makes the system
  // answer with a reset, which cuts the peer's upload short and can destroy the reply before
  // the peer reads it. A group shutdown ends the wait at once.
  void LingeringClose(std::chrono::milliseconds time = kLingerTime,
                      std::size_t max_bytes = kLingerBytes) noexcept;

  // ---- TLS.
  // Server side: handshakes with the peer, the bytes already in the input buffer (a peeked
  // client hello) read first; afterwards every byte is encrypted. Client side: handshakes as
  // a client; use it before any data. Both throw ETlsError when the handshake fails and
  // ETimeout ("TLS handshake timed out.") when `deadline` passes; the connection is then
  // unusable.
  void StartTls(const TlsServerContext& context, Deadline deadline);
  void StartTls(const TlsClientContext& context, Deadline deadline);
  [[nodiscard]] bool IsTls() const { return FTls != nullptr; }
  // The negotiated protocol ("TLSv1.2"), empty when plain.
  [[nodiscard]] std::string TlsProtocol() const;

  // ---- Addresses and settings.
  // Throw ESocketError (for example when the peer is gone).
  [[nodiscard]] SocketAddress PeerAddress() const { return FSocket.PeerAddress(); }
  [[nodiscard]] SocketAddress LocalAddress() const { return FSocket.LocalAddress(); }
  // For poll sets that wait on several connections; wait for InputWaitEvents() on it.
  [[nodiscard]] int Descriptor() const { return FSocket.Descriptor(); }
  // POLLIN, or POLLOUT while TLS needs to send before it can read on.
  [[nodiscard]] short InputWaitEvents() const;
  // The limit on every later wait of a read or write; no value: none (the default).
  void SetDeadline(Deadline deadline) { FDeadline = deadline; }
  // Bytes per receive; values below 1 count as 1.
  void SetReceiveChunk(std::size_t bytes) { FReceiveChunk = bytes > 0 ? bytes : 1; }
  void SetReceiveIntercept(ReceiveIntercept intercept) { FOnReceive = std::move(intercept); }
  void SetReceiveCount(ReceiveCount count) { FOnReceiveCount = std::move(count); }
  void SetWriteNotification(WriteNotification notification) { FOnWrite = std::move(notification); }

 private:
  enum class Received { kBytes, kNothing, kClosed, kTimedOut };

  [[nodiscard]] Received ReceiveChunk(bool wait, Deadline deadline);
  // A read found the peer's end of stream: no more input, and Close need not shut it down.
  void NotePeerEnded() {
    FReadClosed = true;
    FPeerEnded = true;
  }
  // Tells the receive intercept and the receive count about bytes just received.
  void TellReceived(std::span<const std::uint8_t> bytes);
  // True once no more input can come from the socket (closed here, or the group's reads shut
  // down) and TLS holds no decrypted bytes.
  [[nodiscard]] bool IsInputShutDown() const;
  // Waits until the input buffer holds `count` bytes; throws on close or deadline.
  void Require(std::size_t count);
  void Handshake(std::unique_ptr<TlsStream> stream, Deadline deadline);

  Socket FSocket;
  std::unique_ptr<ShutdownGroup> FOwnGroup;
  ShutdownGroup* FGroup;
  std::unique_ptr<ByteStream> FStream;
  TlsStream* FTls = nullptr;  // FStream when it is TLS
  InputBuffer FInput;
  std::size_t FReceiveChunk = kDefaultReceiveChunk;
  Deadline FDeadline;
  bool FReadClosed = false;
  // A read saw the peer's end of stream.
  bool FPeerEnded = false;
  // ShutdownSending sent this side's end.
  bool FSendingEnded = false;
  bool FClosedHere = false;
  bool FReadWantsWrite = false;
  // Something was written since the last bytes came in: a read that must wait for the peer's
  // answer polls before it tries the socket.
  bool FAwaitsAnswer = false;
  ReceiveIntercept FOnReceive;
  ReceiveCount FOnReceiveCount;
  WriteNotification FOnWrite;
};

}  // namespace wendlock::platform
