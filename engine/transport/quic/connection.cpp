/*
 * Runs one QUIC connection, client or server, as a state machine that does no socket I/O and reads
 * no clock: the caller passes in the time and received datagrams, and takes out datagrams, events
 * and the next deadline. Receiving opens each packet with the keys of its level and hands its
 * frames to onFrame overloads, which update state and set pending flags. Sending turns those
 * flags, CRYPTO bytes and stream data into packets and records their frames under a handle.
 * Recovery reports that handle as acknowledged or lost, which frees the data or raises the flags
 * again. TLS messages travel in CRYPTO frames, and the actions they produce install keys. No lock
 * is taken here, and all methods share the same Impl state.
 */
#include "transport/quic/connection.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <unordered_map>

#include "component/tls/conn.h"
#include "component/tls/fingerprint.h"
#include "transport/quic/ack_ranges.h"
#include "transport/quic/frame.h"
#include "transport/quic/packet.h"
#include "transport/quic/recovery.h"
#include "transport/quic/stream.h"
#include "transport/quic/transport_params.h"

namespace vantorel::quic {

namespace {

namespace qk = tls::quic;
using tls::Level;

// Durations count nanoseconds, so one millisecond is 1,000,000. The ACK code relies on the same
// unit when it multiplies microseconds by 1000.
constexpr Duration kMs = 1'000'000;
// What we announce and how we acknowledge.
constexpr uint64_t kOurAckDelayExponent = 3;
// Announced to the peer in fillOurParams and used for ackDeadline in processPacket. The two must
// agree: the peer adds the announced value to its probe timeout, and ACKs held longer than that
// would cause needless probes.
constexpr Duration kOurMaxAckDelay = 25 * kMs;
constexpr uint64_t kOurActiveCIDLimit = 4;
// Out-of-order CRYPTO data held beyond the read offset of a level (a certificate flight fits).
constexpr uint64_t kMaxCryptoGap = 320 * 1024;
// Bytes a stream holds written but not yet acknowledged before its writer waits.
constexpr uint64_t kStreamSendBudget = 4 * 1024 * 1024;
// Of those, what may wait unsent: a stream whose reader stops (a slow download), or whose
// connection's window the other streams hold, keeps this much behind the flow-control and
// congestion limits, not the whole budget. Its writer goes on once half of it has left.
constexpr uint64_t kStreamUnsentBudget = 1024 * 1024;

// What a writer may still append to the stream.
uint64_t streamRoom(const StreamState& s) {
  // Both budgets apply and the smaller remainder wins. With 3.5 MiB held, of which 0.25 MiB is
  // unsent, the remainders are 0.5 MiB and 0.75 MiB, so the writer may add 0.5 MiB. Comparing
  // before subtracting keeps the unsigned values from wrapping when a budget is used up.
  uint64_t held = s.send.Buffered(), unsent = s.send.WriteEnd() - s.send.SendOffset();
  return std::min(kStreamSendBudget > held ? kStreamSendBudget - held : 0,
                  kStreamUnsentBudget > unsent ? kStreamUnsentBudget - unsent : 0);
}
// Datagrams queued to send; the connection's senders wait while it is full (a tunnel's burst
// would otherwise lose its oldest packets before the congestion window lets them out).
constexpr size_t kMaxDatagramSendQueue = 256;
// Received datagrams not yet taken; a burst of a whole receive batch fits.
constexpr size_t kMaxDatagramReceiveQueue = 1024;
constexpr size_t kMaxDatagramFrame = 65535;
// Peer connection IDs retired and waiting for their RETIRE_CONNECTION_ID to be sent, at most.
constexpr size_t kMaxPendingRetires = 32;
constexpr int64_t kPeerStreamWindow = 16384;
// 2^22 is 4,194,304 packets. nextSent asks for a key update past this count and asks again with
// each later packet until one is possible.
constexpr uint64_t kPacketsPerKeyPhase = uint64_t{1} << 22;
// Handshake data sent again before the PTO because the peer repeated its own, at most.
constexpr int kMaxEarlyResends = 4;

// Four kinds of packet share three packet number spaces: 0-RTT and 1-RTT both map to AppData, so
// they use one run of packet numbers, one ACK state and one loss record.
enum class PKind : uint8_t { Initial, ZeroRTT, Handshake, OneRTT };

PacketSpace spaceOf(PKind k) {
  switch (k) {
    case PKind::Initial: return PacketSpace::Initial;
    case PKind::Handshake: return PacketSpace::Handshake;
    default: return PacketSpace::AppData;
  }
}
PacketSpace spaceOfLevel(Level l) {
  switch (l) {
    case Level::Initial: return PacketSpace::Initial;
    case Level::Handshake: return PacketSpace::Handshake;
    default: return PacketSpace::AppData;
  }
}
// Not the inverse of spaceOfLevel for early data: AppData gives Application, because QUIC does not
// allow CRYPTO frames in 0-RTT packets.
Level levelOfSpace(PacketSpace s) {
  switch (s) {
    case PacketSpace::Initial: return Level::Initial;
    case PacketSpace::Handshake: return Level::Handshake;
    default: return Level::Application;
  }
}
PacketType packetTypeOf(PKind k) {
  switch (k) {
    case PKind::Initial: return PacketType::kInitial;
    case PKind::ZeroRTT: return PacketType::k0RTT;
    case PKind::Handshake: return PacketType::kHandshake;
    default: return PacketType::kOneRTT;
  }
}

std::span<const uint8_t> u8(std::span<const std::byte> b) {
  return {reinterpret_cast<const uint8_t*>(b.data()), b.size()};
}
std::span<uint8_t> u8(std::span<std::byte> b) { return {reinterpret_cast<uint8_t*>(b.data()), b.size()}; }

Error notOpen(StreamID id) { return Error::New(fmt::format("quic: stream {} is not open", id)); }

// A cursor over a packet's payload: the frame encoders write at Pos(), Skip moves past them.
struct Cursor {
  explicit Cursor(std::span<uint8_t> s) : p(s.data()), left(s.size()) {}
  uint8_t* Pos() { return p; }
  size_t Left() const { return left; }
  size_t Len() const { return len; }
  // No bounds check: left is unsigned and would wrap. The n passed must not exceed Left(), which
  // holds for the length an encoder returned for a span of Left() bytes.
  void Skip(size_t n) {
    p += n;
    left -= n;
    len += n;
  }
  uint8_t* p;
  size_t left;
  size_t len = 0;
};

// One frame a sent packet carried, kept to act on its acknowledgement or loss.
struct FrameRef {
  // Frames sent without a kind here (PING, PATH_CHALLENGE, PATH_RESPONSE, NEW_TOKEN, DATAGRAM and
  // the BLOCKED frames) leave no trace in the record, so a loss does not queue them again.
  enum Kind : uint8_t {
    Stream,
    Crypto,
    Reset,
    Stop,
    MaxData,
    MaxStreamData,
    MaxStreams,
    NewCID,
    RetireCID,
    HandshakeDone,
    Ack,
    PMTUProbe,
  } kind;
  bool fin = false;
  uint32_t len = 0;
  // For a path-MTU probe this holds the probed size. Window frames keep no limit here: on loss
  // only their pending flag is raised, and the frame is rebuilt with the limit current at that
  // time.
  uint64_t a = 0;  // stream ID, sequence number, bidi, largest acknowledged
  uint64_t b = 0;  // offset
};

struct SentRecord {
  PacketSpace space = PacketSpace::Initial;
  std::vector<FrameRef> frames;
  uint32_t size = 0;
  // False for a packet already settled and for a placeholder that keeps handle numbers aligned.
  // Such entries stay in the ring until they reach its front.
  bool live = false;
};

struct Space {
  AckRanges recv{64};
  bool ackQueued = false;  // something ack-eliciting (or out of order) awaits our ACK
  bool ackNow = false;     // send it without delay
  // Restarts with each ACK written. In the application space the second ack-eliciting packet
  // triggers an immediate ACK.
  int elicitingSinceAck = 0;
  // Zero means no delayed ACK is running.
  MonoTime ackDeadline = 0;
  // An ack-eliciting packet was received that no ACK of ours the peer acknowledged has covered
  // yet: the ACK goes again with whatever ack-eliciting packet we send.
  bool ackUnconfirmed = false;
  // An acknowledged ACK of ours clears ackUnconfirmed only if it reported at least this packet
  // number.
  uint64_t largestEliciting = 0;
  // Moves on only in nextSent, after a packet was sealed, so a build that is given up leaves no
  // gap in the numbers.
  uint64_t nextPN = 0;
  SendBuffer cryptoSend;
  ReceiveBuffer cryptoRecv;
  // Each one lets a packet out even when the congestion controller or the pacer says no, and is
  // used up by an ack-eliciting packet.
  int probes = 0;  // PTO probes due
  bool discarded = false;
};

struct PeerCID {
  ConnectionID cid;
  std::optional<StatelessResetToken> token;
};
struct OurCID {
  ConnectionID cid;
  StatelessResetToken token{};
  bool announced = false;  // NEW_CONNECTION_ID sent (or it is sequence 0)
  // With both flags false the frame is in flight: writing it clears pending, its acknowledgement
  // sets announced, and its loss sets pending again unless announced is already set.
  bool pending = false;    // NEW_CONNECTION_ID due
};

}  // namespace

// ================================================================================================
struct ConnectionCore::Impl final : RecoveryEvents {
  // ---- Identity and configuration ----
  bool isClient = false;
  ConfigPtr config;
  Config cfg;  // a copy (defaults filled in)
  NetAddr local, remote, prevRemote;
  MonoTime created = 0;
  std::vector<uint8_t> resetKey;

  // ---- TLS ----
  std::unique_ptr<tls::Handshaker> hs;
  // Borrowed pointer into the object hs owns, null on a server. It gives access to client-only
  // calls such as handling session tickets.
  tls::ClientHandshake* clientHS = nullptr;
  tls::HandshakeReader reader;
  bool handshakeComplete = false;
  bool handshakeConfirmed = false;
  bool peerParamsApplied = false;
  TransportParameters peerParams;
  TransportParameters ourParams;

  // ---- Connection IDs ----
  ConnectionID originalDCID;     // client: our first DCID; server: the client's first
  // Must equal the initial_source_connection_id the peer later sends inside the TLS handshake,
  // which ties the unprotected header to the authenticated handshake.
  ConnectionID initialSCIDPeer;  // the SCID of the peer's first packet
  std::optional<ConnectionID> retrySCID;
  ConnectionID dcid;  // what our packets carry now
  // The key in peerCIDs of the entry that dcid copies. When that entry is retired, both move to
  // another one together.
  uint64_t dcidSeq = 0;
  std::map<uint64_t, PeerCID> peerCIDs;
  // Only grows. An ID that arrives with a lower sequence number is retired at once and never used.
  uint64_t peerRetirePriorTo = 0;
  std::deque<uint64_t> retirePending;  // RETIRE_CONNECTION_ID sequence numbers due
  std::map<uint64_t, OurCID> ourCIDs;
  uint64_t ourNextSeq = 0;
  bool receivedFirstPacket = false;  // client: the server's first packet set dcid
  Bytes token;                       // client: the Initial's token (NEW_TOKEN or Retry)

  // ---- Keys ----
  struct LevelKeys {
    qk::DirectionKeys read, write;
    bool hasRead = false, hasWrite = false;
  };
  LevelKeys initialKeys, handshakeKeys;
  // One direction is enough, since 0-RTT data flows only from client to server.
  qk::DirectionKeys earlyKeys;  // client: write; server: read
  bool hasEarly = false;
  // 1-RTT with key updates.
  qk::Aead appAead = qk::Aead::kAes128Gcm;
  // Header protection keys stay the same across key updates; only the packet keys rotate.
  qk::HeaderKey appReadHP, appWriteHP;
  // readNext is derived ahead of time so that a packet with the flipped phase bit can be tried at
  // once. readPrev opens late packets of the former phase until readPrevDiscard.
  qk::PacketKey readCur, readNext, readPrev, writeCur;
  Bytes readSecret, writeSecret;
  bool hasAppRead = false, hasAppWrite = false, hasReadPrev = false;
  bool readPhase = false, writePhase = false;
  // Divides old from new: a packet with the other phase bit and a lower number belongs to the
  // former phase, one at or above it to the next.
  uint64_t readPhaseFirstPN = 0;
  MonoTime readPrevDiscard = 0;
  uint64_t writePhaseFirstPN = 0;
  int keyUpdates = 0;

  // ---- Packet spaces, recovery ----
  Space spaces[kPacketSpaces];
  std::unique_ptr<Recovery> recovery;
  // The frames of each packet in flight, by handle (handles only grow: a ring indexed from the
  // oldest live one; frame lists are recycled, so steady sending allocates nothing).
  std::deque<SentRecord> sentRing;
  // Starts at 1 to match nextHandle, so the first handle lands on index 0 of the ring.
  uint64_t sentBase = 1;
  std::vector<std::vector<FrameRef>> framePool;
  // The index is the handle less sentBase: with sentBase 5 and three entries, handles 5 to 7 are
  // found at 0 to 2. Null means already settled, or sent without frames to track.
  SentRecord* findSent(uint64_t h) {
    if (h < sentBase || h - sentBase >= sentRing.size()) return nullptr;
    SentRecord& r = sentRing[size_t(h - sentBase)];
    return r.live ? &r : nullptr;
  }
  // The reference may be dangling on return, because its slot can be popped here. Entries in the
  // middle are only marked, so deque indexes stay valid, and the front is trimmed once its oldest
  // entries are settled. Frame vectors keep their capacity and go to a pool of at most 256.
  void eraseSent(SentRecord& r) {
    r.live = false;
    r.frames.clear();
    while (!sentRing.empty() && !sentRing.front().live) {
      if (sentRing.front().frames.capacity() && framePool.size() < 256)
        framePool.push_back(std::move(sentRing.front().frames));
      sentRing.pop_front();
      sentBase++;
    }
  }
  // Handles must arrive in rising order. With sentBase 5 and three entries, handle 10 first adds
  // placeholders for 8 and 9, then its own record at index 5. Without the placeholders findSent
  // would return the wrong packet.
  void addSent(uint64_t handle, PacketSpace sp, const std::vector<FrameRef>& frames, uint32_t size) {
    while (sentBase + sentRing.size() < handle) {
      sentRing.emplace_back();  // a packet without frames: nothing to track
    }
    SentRecord r;
    r.space = sp;
    r.size = size;
    r.live = true;
    if (!framePool.empty()) {
      r.frames = std::move(framePool.back());
      framePool.pop_back();
    }
    r.frames.assign(frames.begin(), frames.end());
    sentRing.push_back(std::move(r));
  }
  // One counter serves the three spaces, so a handle names a packet across the connection, while
  // packet numbers repeat from space to space.
  uint64_t nextHandle = 1;
  // Frames of the packet being built. It is cleared at the start of each build and copied into the
  // ring once the packet is sealed.
  std::vector<FrameRef> scratch;

  // ---- Path ----
  size_t pmtu = 1280;
  // Bounds of a binary search: pmtuLow is a size that works or is assumed to, and pmtuHigh the
  // largest still worth trying.
  size_t pmtuLow = 1280, pmtuHigh = kMaxProbeDatagram;
  // Where discovery starts and what it may reach on a fresh path (failed probes lower pmtuHigh,
  // not these).
  size_t pmtuBase = 1280, pmtuCeiling = kMaxProbeDatagram;
  size_t maxReceivePayload = 0;  // ClientOptions::MaxReceivePayload
  // Zero when no probe is out, and only one is out at a time. Results for another size than this
  // one are ignored.
  size_t pmtuProbeSize = 0;      // a probe in flight
  int pmtuFails = 0;
  size_t pmtuRaise = 0;    // an acknowledged probe's size, applied after the ACK
  int pmtuPassedOver = 0;  // Send calls that had data while a probe was due
  size_t pmtuLastProbe = 0;
  bool addressValidated = false;
  uint64_t bytesReceived = 0, bytesSent = 0;  // anti-amplification, until validated
  bool pathValidating = false;
  std::array<uint8_t, kPathDataLen> challenge{};
  bool challengePending = false;
  MonoTime pathDeadline = 0;
  struct PathResponse {
    std::array<uint8_t, kPathDataLen> data;
    NetAddr from;
  };
  std::deque<PathResponse> responses;

  // ---- Timers ----
  Duration idleTimeout = 0;
  MonoTime lastReceived = 0;
  MonoTime lastAckElicitingSent = 0;
  bool elicitingSinceReceive = false;
  MonoTime lastSent = 0;
  bool pingPending = false;
  // Set when the pacer holds a packet back, so that nextTimeout brings the caller back in time to
  // send it. Zero means no wait.
  MonoTime pacingWake = 0;

  // ---- Closing ----
  enum class Phase { Open, Closing, Draining, Terminated } phase = Phase::Open;
  // Holds the first cause only; later causes neither replace it nor produce another Closed event.
  std::optional<Error> closeError;
  ConnectionCloseFrame closeFrame;
  std::string closeReason;
  bool closePending = false;
  MonoTime closeDeadline = 0;

  // ---- Flow control and streams ----
  SendFlow connSend;
  ReceiveFlow connRecv{0, 0};
  // This flag and the similar ones record that a frame is due, not its contents. The value is read
  // when the frame is written, so several causes merge into one up-to-date frame.
  bool maxDataPending = false;
  bool dataBlockedPending = false;
  std::map<StreamID, std::unique_ptr<StreamState>> streams;
  uint64_t localBidiOpened = 0, localUniOpened = 0;
  uint64_t peerMaxBidi = 0, peerMaxUni = 0;  // streams we may open
  uint64_t peerBidiOpened = 0, peerUniOpened = 0;
  uint64_t peerBidiClosed = 0, peerUniClosed = 0;
  // These are cumulative counts of streams ever allowed, as MAX_STREAMS carries them, while the
  // configured counts below bound how many are open together.
  uint64_t ourMaxBidi = 0, ourMaxUni = 0;      // streams the peer may open (advertised)
  uint64_t ourBidiLimit = 0, ourUniLimit = 0;  // the configured counts
  bool maxStreamsBidiPending = false, maxStreamsUniPending = false;
  bool streamsBlockedBidiPending = false, streamsBlockedUniPending = false;
  // The limit at which we last reported being blocked. UINT64_MAX stands for never, so the first
  // block at any real limit is reported.
  uint64_t streamsBlockedBidiAt = UINT64_MAX, streamsBlockedUniAt = UINT64_MAX;
  // Where the next packet starts its round over the streams. The stream may be gone by then, so it
  // is looked up with lower_bound.
  StreamID rrNext = 0;
  std::vector<StreamID> writableWaiters;

  // ---- Datagrams ----
  std::deque<Bytes> dgSend, dgRecv;

  // ---- Misc ----
  bool handshakeDonePending = false;
  bool earlyRejected = false;
  bool used0RTT = false;
  std::deque<Bytes> newTokensToSend;
  std::function<Bytes()> makeToken;
  std::vector<Event> events;

  // ============================================================================================
  // Setup
  static Result<std::unique_ptr<Impl>> Make(MonoTime now, bool client, ConfigPtr config, const NetAddr& local,
                                            const NetAddr& remote) {
    auto impl = std::make_unique<Impl>();
    impl->isClient = client;
    impl->config = config ? config : std::make_shared<Config>();
    impl->cfg = *impl->config;
    impl->local = local;
    impl->remote = remote;
    impl->now_ = now;
    if (auto r = impl->initCommon(now); !r) return Fail(r.error());
    return impl;
  }

  Result<void> initCommon(MonoTime now) {
    created = now;
    lastReceived = now;
    // Zero keeps the default of 1280. The floor of 1200 is the smallest datagram size QUIC
    // requires a path to carry.
    if (cfg.InitialPacketSize) pmtu = std::clamp<size_t>(cfg.InitialPacketSize, 1200, kMaxProbeDatagram);
    pmtuLow = pmtuBase = pmtu;
    // Recovery takes the datagram size and a pointer for its callbacks, so pmtu has to be settled
    // before this line.
    recovery = std::make_unique<Recovery>(!isClient, ByteCount(pmtu), this);
    // A random key gives reset tokens that no other process can recompute. A configured key gives
    // the same token for the same connection ID every time.
    resetKey = cfg.StatelessResetKey.empty() ? RandomResetKey() : cfg.StatelessResetKey;
    connRecv = ReceiveFlow(cfg.InitialConnectionReceiveWindow,
                           std::max(cfg.MaxConnectionReceiveWindow, cfg.InitialConnectionReceiveWindow));
    // The peer's streams open at most kPeerStreamWindow at a time: a higher configured limit is
    // reached over the connection's life (MAX_STREAMS follows as streams end), never by one frame
    // naming a stream number that would make us hold billions of streams.
    ourBidiLimit =
        cfg.MaxIncomingStreams < 0 ? 0 : uint64_t(std::min<int64_t>(cfg.MaxIncomingStreams, kPeerStreamWindow));
    ourUniLimit =
        cfg.MaxIncomingUniStreams < 0 ? 0 : uint64_t(std::min<int64_t>(cfg.MaxIncomingUniStreams, kPeerStreamWindow));
    // Nothing is closed yet, so the cumulative allowance starts out equal to the concurrent limit.
    ourMaxBidi = ourBidiLimit;
    ourMaxUni = ourUniLimit;
    idleTimeout = cfg.MaxIdleTimeout.count();
    spaces[2].recv = AckRanges(256);
    return {};
  }

  // Reads maxReceivePayload, pmtu and the stream limits, so those must be set first. It must also
  // run before the TLS handshake object is built, which takes the encoded result.
  void fillOurParams(const ConnectionID& scid) {
    TransportParameters& p = ourParams;
    p.maxIdleTimeout = uint64_t(cfg.MaxIdleTimeout.count() / kMs);
    // What our socket reads whole bounds what the peer may send us (loopback and jumbo-frame paths
    // then carry larger packets: fewer to seal, send and acknowledge).
    size_t receivable = std::clamp(maxReceivePayload, kMaxProbeDatagram, kMaxPathDatagram);
    // With discovery off the peer is held to our own datagram size. Otherwise an unset
    // maxReceivePayload of 0 has been clamped up to kMaxProbeDatagram.
    p.maxUDPPayloadSize = cfg.DisablePathMTUDiscovery ? pmtu : receivable;
    p.initialMaxData = cfg.InitialConnectionReceiveWindow;
    p.initialMaxStreamDataBidiLocal = cfg.InitialStreamReceiveWindow;
    p.initialMaxStreamDataBidiRemote = cfg.InitialStreamReceiveWindow;
    p.initialMaxStreamDataUni = cfg.InitialStreamReceiveWindow;
    p.initialMaxStreamsBidi = ourBidiLimit;
    p.initialMaxStreamsUni = ourUniLimit;
    p.ackDelayExponent = kOurAckDelayExponent;
    p.maxAckDelay = uint64_t(kOurMaxAckDelay / kMs);
    p.activeConnectionIDLimit = kOurActiveCIDLimit;
    p.initialSourceConnectionID = scid;
    // Left unset when datagrams are off, which tells the peer not to send any.
    if (cfg.EnableDatagrams) p.maxDatagramFrameSize = ourMaxDatagramFrame();
  }

  // Sequence numbers rise from 0, and the handshake's own ID takes 0 with announced set. The event
  // gives the caller the ID and its reset token, which are needed to match later datagrams to this
  // connection.
  void addOurCID(const ConnectionID& cid, bool announced) {
    OurCID c;
    c.cid = cid;
    c.token = MakeStatelessResetToken(resetKey, cid);
    c.announced = announced;
    c.pending = !announced;
    ourCIDs[ourNextSeq++] = c;
    Event e{Event::ConnectionIDAdded};
    e.cid = cid;
    e.resetToken = c.token;
    events.push_back(std::move(e));
  }

  // The map is ordered, so this is the lowest sequence number still in use. It is an empty ID once
  // the connection has ended and retired them all.
  ConnectionID ourSCID() const {
    for (auto& [seq, c] : ourCIDs) return c.cid;
    return {};
  }

  // Initial keys come from a connection ID, not from TLS, so both sides can derive them before any
  // message. A caller that has already derived them may pass them in. A client calls this again
  // after a Retry, with the new ID.
  Result<void> setInitialKeys(const ConnectionID& dcidForKeys, std::optional<qk::InitialKeys> made = std::nullopt) {
    qk::InitialKeys k;
    if (made) {
      k = std::move(*made);
    } else if (!qk::MakeInitialKeys(qk::kVersion1, dcidForKeys.Span(), k)) {
      return Fail(Error::New("quic: initial keys"));
    }
    if (isClient) {
      initialKeys.write = std::move(k.client);
      initialKeys.read = std::move(k.server);
    } else {
      initialKeys.write = std::move(k.server);
      initialKeys.read = std::move(k.client);
    }
    initialKeys.hasRead = initialKeys.hasWrite = true;
    return {};
  }

  // ============================================================================================
  // Events and closing
  void emit(Event::Kind k, StreamID id = 0, uint64_t code = 0) {
    // Merges a repeat of the last queued event only. Three StreamReadable events in a row for
    // stream 4 become one, but another event between them keeps two. Kinds that carry a code or
    // open a stream are never merged, since each of them counts.
    if (!events.empty() && events.back().kind == k && events.back().stream == id &&
        (k == Event::StreamReadable || k == Event::StreamWritable || k == Event::DatagramReceived ||
         k == Event::StreamsAvailable))
      return;
    Event e{k};
    e.stream = id;
    e.code = code;
    events.push_back(std::move(e));
  }

  Duration pto() const { return recovery->PTOPeriod(); }

  // Records why the connection ended but leaves the phase alone. Callers change the phase
  // themselves, through closeLocal, terminate or a received CONNECTION_CLOSE.
  void closed(Error err) {
    if (closeError) return;
    closeError = err;
    Event e{Event::Closed};
    e.error = std::move(err);
    events.push_back(std::move(e));
  }

  void retireAllOurCIDs() {
    for (auto& [seq, c] : ourCIDs) {
      Event e{Event::ConnectionIDRetired};
      e.cid = c.cid;
      events.push_back(std::move(e));
    }
    ourCIDs.clear();
  }

  // The last phase: nothing is received, sent or timed afterwards. The retire events let the
  // caller drop its routes to this connection, and the early return keeps them from being issued
  // twice.
  void terminate() {
    if (phase == Phase::Terminated) return;
    phase = Phase::Terminated;
    retireAllOurCIDs();
  }

  // Our own close: CONNECTION_CLOSE, then the closing period.
  void closeLocal(MonoTime now, uint64_t code, uint64_t frameType, std::string reason, bool application, Error err) {
    // The first local close wins. A later error met while the same packet is being handled changes
    // neither the code sent nor the error reported.
    if (phase != Phase::Open) return;
    closeFrame = {};
    closeFrame.application = application;
    closeFrame.errorCode = code;
    closeFrame.frameType = frameType;
    closeReason = std::move(reason);
    closePending = true;
    phase = Phase::Closing;
    // For three PTOs the connection still answers late packets with its CONNECTION_CLOSE; then
    // onTimeout terminates it.
    closeDeadline = now + 3 * pto();
    closed(std::move(err));
  }

  // Leaves the Open phase, so callers return straight after it and the frame loops stop when they
  // see the phase change.
  void transportError(MonoTime now, uint64_t code, uint64_t frameType, const char* reason) {
    Error err = Error::WithDetail(fmt::format("quic: transport error 0x{:x} (local): {}", code, reason),
                                  TransportError{code, frameType, reason, false});
    closeLocal(now, code, frameType, reason, false, err);
  }

  // ============================================================================================
  // TLS actions
  Result<void> installKeys(const tls::Action& a, bool write) {
    // Counts read keys only. receiveInPlace compares this counter before and after a datagram to
    // learn whether packets it held back can now be opened.
    if (!write) keysInstalled++;
    auto aead = qk::AeadForSuite(a.keys.suite);
    if (!aead) return Fail(Error::New("quic: TLS chose a suite QUIC cannot use"));
    switch (a.level) {
      // Already set by setInitialKeys from the connection ID.
      case Level::Initial: return {};
      case Level::Early:
        if (!earlyKeys.InitFromSecret(*aead, a.keys.secret)) return Fail(Error::New("quic: 0-RTT keys"));
        hasEarly = true;
        emit(Event::EarlyDataUsable);
        return {};
      case Level::Handshake: {
        auto& d = write ? handshakeKeys.write : handshakeKeys.read;
        if (!d.InitFromSecret(*aead, a.keys.secret)) return Fail(Error::New("quic: handshake keys"));
        (write ? handshakeKeys.hasWrite : handshakeKeys.hasRead) = true;
        // Both directions must be there, since the client needs to read the server's handshake
        // packets as well as answer them.
        if (isClient && handshakeKeys.hasWrite && handshakeKeys.hasRead) recovery->SetHandshakeKeysAvailable(now_);
        return {};
      }
      case Level::Application: {
        appAead = *aead;
        if (write) {
          if (!writeCur.InitFromSecret(*aead, a.keys.secret) || !appWriteHP.InitFromSecret(*aead, a.keys.secret))
            return Fail(Error::New("quic: 1-RTT keys"));
          writeSecret = a.keys.secret;
          hasAppWrite = true;
        } else {
          if (!readCur.InitFromSecret(*aead, a.keys.secret) || !appReadHP.InitFromSecret(*aead, a.keys.secret))
            return Fail(Error::New("quic: 1-RTT keys"));
          readSecret = a.keys.secret;
          // Derives the key of the following phase now, so that the peer's first packet after a
          // key update can be opened on arrival.
          Bytes next(readSecret.size());
          if (!qk::NextTrafficSecret(*aead, readSecret, next) || !readNext.InitFromSecret(*aead, next))
            return Fail(Error::New("quic: 1-RTT keys"));
          hasAppRead = true;
        }
        return {};
      }
    }
    return {};
  }

  // The order matters: first queue messages and install keys, then check and apply the peer's
  // parameters, and only then report completion. HandshakeDone therefore never precedes the check
  // of the connection IDs.
  Result<void> runActions() {
    for (auto& a : hs->TakeActions()) {
      switch (a.kind) {
        case tls::Action::Send: {
          Space& s = spaces[int(spaceOfLevel(a.level))];
          s.cryptoSend.Append(a.data);
          break;
        }
        case tls::Action::ReadKeys:
          if (auto r = installKeys(a, false); !r) return r;
          break;
        case tls::Action::WriteKeys:
          if (auto r = installKeys(a, true); !r) return r;
          break;
        // QUIC carries no TLS compatibility messages, so this action is dropped.
        case tls::Action::SendChangeCipherSpec: break;
      }
    }
    if (!peerParamsApplied) {
      const auto& res = hs->Result_();
      if (!res.quicTransportParameters.empty()) {
        if (auto r = applyPeerParams(res.quicTransportParameters); !r) return r;
      }
    }
    if (!handshakeComplete && hs->Done()) {
      // A server that completed the handshake without accepting our encrypted hello has
      // authenticated only the outer public name: the connection ends here, as over TCP, with
      // the server's retry configurations for the caller to try again with.
      const auto& res = hs->Result_();
      if (isClient && res.echOffered && !res.echAccepted) {
        Error cause = tls::ECHRejectedError(res.echRetryConfigs);
        uint64_t code = kCryptoError + uint64_t(tls::kAlertECHRequired);
        return Fail(Error::WithDetail(fmt::format("quic: transport error 0x{:x} (local): {}", code, cause.Message()),
                                      TransportError{code, kFrameCrypto, "", false}, {cause}));
      }
      onHandshakeComplete();
    }
    return {};
  }

  // Runs up to twice on a client: with the limits remembered from an earlier session, so that
  // 0-RTT data can flow, and again with those of this handshake. Streams opened in between start
  // with the old or a zero limit and are raised here.
  Result<void> applyLimits(const TransportParameters& p) {
    connSend.Raise(p.initialMaxData);
    peerMaxBidi = std::max(peerMaxBidi, p.initialMaxStreamsBidi);
    peerMaxUni = std::max(peerMaxUni, p.initialMaxStreamsUni);
    for (auto& [id, s] : streams) {
      if (!s->canSend) continue;
      // The peer names limits from its own side. A bidirectional stream that we opened is remote
      // to the peer, so its BidiRemote value governs what we may send on it, and BidiLocal covers
      // the streams it opened.
      bool local = IsClientStream(id) == isClient;
      uint64_t lim = !IsBidiStream(id) ? p.initialMaxStreamDataUni
                     : local           ? p.initialMaxStreamDataBidiRemote
                                       : p.initialMaxStreamDataBidiLocal;
      s->sendFlow.Raise(lim);
    }
    return {};
  }

  // Called once, when TLS first has the peer's parameters. The ID checks compare what was seen in
  // unprotected headers with what the peer vouches for in the handshake, so altered IDs end the
  // connection.
  Result<void> applyPeerParams(const Bytes& body) {
    auto p = DecodeTransportParameters(body, isClient ? Perspective::kServer : Perspective::kClient);
    if (!p) return Fail(p.error());
    peerParams = *p;
    peerParamsApplied = true;
    auto tpError = [](const char* what) {
      return Fail(Error::WithDetail(fmt::format("quic: transport error 0x8 (local): {}", what),
                                    TransportError{kTransportParameterError, 0, what, false}));
    };
    if (!peerParams.initialSourceConnectionID || !(*peerParams.initialSourceConnectionID == initialSCIDPeer))
      return tpError("initial_source_connection_id does not match");
    if (isClient) {
      if (!peerParams.originalDestinationConnectionID || !(*peerParams.originalDestinationConnectionID == originalDCID))
        return tpError("original_destination_connection_id does not match");
      // Both must be present or both absent. A parameter without a Retry, or a Retry without the
      // parameter, is an error just as two different values are.
      if (retrySCID.has_value() != peerParams.retrySourceConnectionID.has_value() ||
          (retrySCID && !(*retrySCID == *peerParams.retrySourceConnectionID)))
        return tpError("retry_source_connection_id does not match");
      // This token belongs to the ID used during the handshake, which has sequence number 0.
      if (peerParams.statelessResetToken) peerCIDs[0].token = *peerParams.statelessResetToken;
    }
    if (peerParams.maxIdleTimeout > 0) {
      // The cap of 2^40 ms times 1,000,000 is about 1.1e18, which fits in a signed 64-bit count of
      // nanoseconds; an unbounded value from the peer could overflow it.
      Duration peerIdle = Duration(std::min<uint64_t>(peerParams.maxIdleTimeout, 1ull << 40)) * kMs;
      // Zero means no limit on our side, so the peer's value then applies alone; otherwise the
      // shorter one does.
      idleTimeout = idleTimeout > 0 ? std::min(idleTimeout, peerIdle) : peerIdle;
    }
    recovery->RTT().SetMaxAckDelay(Duration(peerParams.maxAckDelay) * kMs);
    // 65527 is 65535 less the 8-byte UDP header. The next line keeps pmtu as the floor, so the
    // search range is never negative.
    pmtuHigh = std::min<size_t>(pmtuHigh, size_t(std::min<uint64_t>(peerParams.maxUDPPayloadSize, 65527)));
    if (pmtuHigh < pmtu) pmtuHigh = pmtu;
    pmtuCeiling = std::min<size_t>(pmtuCeiling, size_t(std::min<uint64_t>(peerParams.maxUDPPayloadSize, 65527)));
    return applyLimits(peerParams);
  }

  // A server counts the handshake as confirmed at once and tells the client with HANDSHAKE_DONE; a
  // client waits for that frame. Spare IDs are then issued up to the smaller of the peer's limit
  // and 4, where 2 is the protocol's default for an unannounced limit.
  void onHandshakeComplete() {
    handshakeComplete = true;
    emit(Event::HandshakeDone);
    if (isClient) {
      if (hasEarly && !hs->Result_().earlyDataAccepted) rejectEarly();
      used0RTT = hasEarly && hs->Result_().earlyDataAccepted;
    } else {
      used0RTT = hasEarly;
      handshakeDonePending = true;
      if (makeToken) {
        Bytes t = makeToken();
        if (!t.empty()) newTokensToSend.push_back(std::move(t));
      }
      confirm();
    }
    // Spare connection IDs for the peer to move to.
    uint64_t limit = std::min<uint64_t>(peerParamsApplied ? peerParams.activeConnectionIDLimit : 2, kOurActiveCIDLimit);
    while (ourCIDs.size() < limit) addOurCID(RandomConnectionID(), false);
  }

  // The server kept nothing of the early data, so sent bytes are marked to go again. A FIN that
  // went with them needs its flag back, or the stream would never end at the peer.
  void rejectEarly() {
    earlyRejected = true;
    emit(Event::EarlyDataRejected);
    // What 0-RTT carried goes again in 1-RTT packets.
    for (auto& [id, s] : streams) {
      if (s->sentEarly) {
        s->send.ResendAll();
        if (s->finWritten && !s->finAcked) s->finPending = true;
      }
    }
  }

  // Reached from onHandshakeComplete on a server and from HANDSHAKE_DONE on a client. Handshake
  // keys are dropped here, and packets still held for missing keys go with them. Key updates,
  // path-MTU probes and migration wait for this point.
  void confirm() {
    if (handshakeConfirmed) return;
    handshakeConfirmed = true;
    held.clear();
    addressValidated = true;
    recovery->SetHandshakeConfirmed(now_);
    discardSpace(PacketSpace::Handshake);
    // A client has dropped this space earlier, when it built its first Handshake packet.
    if (!isClient) discardSpace(PacketSpace::Initial);
    emit(Event::HandshakeConfirmed);
  }

  // Safe to call again, as the flag returns early. Clearing the probes and the queued ACK stops
  // the send path and the timer from waiting on a space whose keys are gone. AppData is never
  // passed here.
  void discardSpace(PacketSpace sp) {
    Space& s = spaces[int(sp)];
    if (s.discarded) return;
    s.discarded = true;
    s.ackQueued = false;
    s.probes = 0;
    recovery->DiscardSpace(sp, now_);
    if (sp == PacketSpace::Initial) initialKeys = {};
    if (sp == PacketSpace::Handshake) handshakeKeys = {};
  }

  // ============================================================================================
  // Receiving
  MonoTime now_ = 0;

  // For callers whose buffer must stay as it was: decryption writes over its input, so the bytes
  // are copied first.
  void receive(MonoTime now, const NetAddr& from, std::span<const uint8_t> dgram) {
    if (phase == Phase::Terminated || phase == Phase::Draining) return;
    // Opened in place: work on a copy of the datagram in a reusable buffer.
    rxbuf.assign(dgram.begin(), dgram.end());
    receiveInPlace(now, from, rxbuf);
  }

  void receiveInPlace(MonoTime now, const NetAddr& from, std::span<uint8_t> dgram) {
    now_ = now;
    if (phase == Phase::Terminated || phase == Phase::Draining) return;
    // Credit counts whole datagrams from the peer's address, whether or not their packets open,
    // and lifts the block that buildDatagram may have reported.
    if (!addressValidated && (from == remote)) {
      bytesReceived += dgram.size();
      recovery->SetAmplificationBlocked(false, now);
    }
    if (pathValidating && from == remote) pathBytesReceived += dgram.size();
    lastDatagramSize = dgram.size();
    // A stateless reset is told by its last 16 bytes, before opening changes the datagram.
    bool maybeReset = isStatelessReset(dgram);
    uint64_t keysBefore = keysInstalled;
    // A datagram can hold several packets one after another, such as Initial, Handshake and 1-RTT.
    // Each round cuts one off the front by its parsed length.
    std::span<uint8_t> rest = dgram;
    bool anyOpened = false;
    bool first = true;
    while (!rest.empty() && phase != Phase::Terminated && phase != Phase::Draining) {
      Header h;
      ParseStatus st = ParseHeader(rest, kOurConnectionIDLength, h);
      if (st != ParseStatus::kOk) {
        if (st == ParseStatus::kUnsupportedVersion) {
          // fallthrough to version negotiation handling below
          if (isClient && first && h.type == PacketType::kVersionNegotiation) onVersionNegotiation(h);
        }
        break;
      }
      std::span<uint8_t> pkt = rest.first(h.packetLen);
      rest = rest.subspan(h.packetLen);
      if (h.type == PacketType::kVersionNegotiation) {
        if (isClient && first) onVersionNegotiation(h);
        break;
      }
      first = false;
      if (h.type == PacketType::kRetry) {
        if (isClient) onRetry(h, pkt);
        break;
      }
      // The packet's length is known, so one of another version is skipped and the packets after
      // it still get their turn.
      if (h.type != PacketType::kOneRTT && h.version != kVersion1) continue;
      if (processPacket(now, from, h, pkt)) anyOpened = true;
    }
    // Keys came with this datagram: the packets that arrived ahead of them open now.
    if (keysInstalled != keysBefore && !held.empty() && phase == Phase::Open) {
      std::vector<Held> again;
      // The list is moved aside because processPacket may put a packet back into held when its own
      // keys are still missing; appending to the vector being walked would break the loop.
      again.swap(held);
      for (Held& hp : again) {
        Header hh;
        if (ParseHeader(hp.bytes, kOurConnectionIDLength, hh) != ParseStatus::kOk) continue;
        std::span<uint8_t> pkt(hp.bytes.data(), hh.packetLen);
        if (processPacket(now, hp.from, hh, pkt)) anyOpened = true;
        if (phase != Phase::Open) break;
      }
    }
    // A reset looks like an ordinary short-header packet that cannot be decrypted, so it counts
    // only when nothing in the datagram opened. The connection ends at once, without a closing
    // period.
    if (!anyOpened && maybeReset) {
      closed(ErrStatelessReset());
      terminate();
      return;
    }
    if (anyOpened) {
      // Only a datagram with a packet that opened restarts the idle timer; noise on the port
      // cannot keep the connection alive.
      lastReceived = now;
      elicitingSinceReceive = false;
      // A peer that still sends has perhaps missed our CONNECTION_CLOSE, so the next Send repeats
      // it.
      if (phase == Phase::Closing) closePending = true;
    }
  }

  std::vector<uint8_t> rxbuf;
  size_t lastDatagramSize = 0;

  // Packets of a level whose keys are not there yet (reordered ahead of the packet that brings
  // them), at most kMaxHeld, opened once keys arrive; never counted as received meanwhile.
  struct Held {
    Bytes bytes;
    NetAddr from;
  };
  static constexpr size_t kMaxHeld = 16;
  std::vector<Held> held;
  uint64_t keysInstalled = 0;
  // Always returns false so that callers can return it as "not opened". The bytes are copied
  // because the receive buffer is reused. When 16 packets are waiting or the handshake is
  // confirmed, the packet is dropped and the peer's loss recovery has to resend it.
  bool holdForKeys(const NetAddr& from, std::span<const uint8_t> pkt) {
    if (held.size() < kMaxHeld && !handshakeConfirmed) held.push_back({Bytes(pkt.begin(), pkt.end()), from});
    return false;
  }

  // Compared with the token of each ID the peer gave us, not only the one in use. An entry without
  // a token cannot match.
  bool isStatelessReset(std::span<const uint8_t> dgram) const {
    if (dgram.size() < kMinStatelessResetSize) return false;
    for (auto& [seq, c] : peerCIDs) {
      if (c.token && IsStatelessReset(dgram, std::span<const uint8_t, kStatelessResetTokenLen>(*c.token))) return true;
    }
    return false;
  }

  void onVersionNegotiation(const Header& h) {
    if (receivedFirstPacket || handshakeComplete) return;
    // A genuine reply echoes our two connection IDs swapped; anything else is ignored.
    if (!(h.dcid == ourSCID()) || !(h.scid == dcid)) return;
    // A list that includes the version we are already using gives no reason to stop, so it is
    // ignored.
    if (VersionNegotiationOffers(h, kVersion1)) return;
    closed(ErrVersionNegotiation());
    terminate();
  }

  // At most one Retry is accepted, and only before any other packet from the server has opened.
  // The client then starts again with the server's new ID, its token and fresh Initial keys, while
  // packet numbers carry on.
  void onRetry(const Header& h, std::span<const uint8_t> pkt) {
    if (retrySCID || receivedFirstPacket || handshakeComplete) return;
    if (h.token.empty() || !(h.dcid == ourSCID())) return;
    // The Retry's integrity tag covers the ID of our first Initial, which is why originalDCID is
    // kept unchanged.
    if (!VerifyRetry(pkt, originalDCID)) return;
    retrySCID = h.scid;
    dcid = h.scid;
    peerCIDs.clear();
    peerCIDs[0].cid = dcid;
    initialSCIDPeer = h.scid;
    token.assign(h.token.begin(), h.token.end());
    (void)setInitialKeys(dcid);
    // The ClientHello went out under keys the server no longer uses, so it is queued again for the
    // new ones.
    spaces[0].cryptoSend.ResendAll();
    // 0-RTT packets sent before the Retry were dropped by the server: send their data again.
    for (auto& [id, s] : streams) {
      if (s->sentEarly) s->send.ResendAll();
    }
  }

  // Returns true when the packet opened.
  bool processPacket(MonoTime now, const NetAddr& from, const Header& h, std::span<uint8_t> pkt) {
    // The steps are: choose the keys, remove header protection, decrypt, reject duplicates, run
    // the frames, then note the packet for an ACK. State changes that trust the packet wait until
    // decryption has authenticated it.
    PKind kind;
    switch (h.type) {
      case PacketType::kInitial: kind = PKind::Initial; break;
      case PacketType::kHandshake: kind = PKind::Handshake; break;
      case PacketType::k0RTT: kind = PKind::ZeroRTT; break;
      default: kind = PKind::OneRTT; break;
    }
    PacketSpace sp = spaceOf(kind);
    Space& space = spaces[int(sp)];
    if (space.discarded) return false;
    // Kept for PATH_CHALLENGE, whose answer must return to the address it came from. It points at
    // the caller's argument, so it is valid only while this packet is processed.
    currentFrom = &from;
    // Keys of the level.
    qk::HeaderKey* hp = nullptr;
    switch (kind) {
      case PKind::Initial:
        if (!initialKeys.hasRead) return false;
        hp = &initialKeys.read.header;
        break;
      case PKind::Handshake:
        if (!handshakeKeys.hasRead) return holdForKeys(from, pkt);
        hp = &handshakeKeys.read.header;
        break;
      case PKind::ZeroRTT:
        if (isClient) return false;
        // Early data can overtake the ClientHello that brings its keys, so it is held for a while.
        // After the handshake such keys can no longer come.
        if (!hasEarly) return handshakeComplete ? false : holdForKeys(from, pkt);
        hp = &earlyKeys.header;
        break;
      case PKind::OneRTT:
        if (!hasAppRead) return holdForKeys(from, pkt);
        hp = &appReadHP;
        break;
    }
    // Headers carry only the low bytes of the packet number; the largest number received so far is
    // needed to restore the rest.
    uint64_t largest = space.recv.Largest();
    Unmasked u;
    if (!RemoveHeaderProtection(pkt, h.pnOffset, largest, *hp, u)) return false;
    std::span<uint8_t> plain;
    bool opened = false;
    bool phaseChange = false;
    switch (kind) {
      case PKind::Initial: opened = OpenPayload(pkt, u, initialKeys.read.packet, plain); break;
      case PKind::Handshake: opened = OpenPayload(pkt, u, handshakeKeys.read.packet, plain); break;
      case PKind::ZeroRTT: opened = OpenPayload(pkt, u, earlyKeys.packet, plain); break;
      case PKind::OneRTT:
        // Picks one key and tries only that. The same phase bit means the current key. With the
        // other bit, a number below readPhaseFirstPN is a late packet of the former phase, and a
        // higher one suggests that the peer has moved to the next phase.
        if (u.keyPhase == readPhase) {
          opened = OpenPayload(pkt, u, readCur, plain);
        } else if (hasReadPrev && u.pn < readPhaseFirstPN) {
          opened = OpenPayload(pkt, u, readPrev, plain);
        } else {
          opened = OpenPayload(pkt, u, readNext, plain);
          phaseChange = opened;
        }
        break;
    }
    if (!opened) return false;
    // Tested after decryption, because these bits mean something only once the packet is
    // authenticated.
    if (u.reservedBitsSet) {
      transportError(now, kProtocolViolation, 0, "reserved header bits set");
      return true;
    }
    // Keys move on only after a packet has really opened with the next key. A phase bit flipped on
    // the way just fails to decrypt and changes nothing.
    if (phaseChange) onPeerKeyUpdate(now, u.pn);
    // Before the frames, so that a repeated packet does not deliver a datagram twice. It still
    // counts as opened and therefore as a sign of life.
    if (space.recv.IsDuplicate(u.pn)) return true;
    // Client: the server's first packet names the connection ID to use.
    if (isClient && !receivedFirstPacket && kind != PKind::OneRTT) {
      receivedFirstPacket = true;
      dcid = h.scid;
      initialSCIDPeer = h.scid;
      // Only the ID changes; a reset token already stored under sequence 0 is carried over to the
      // new entry.
      auto tok = peerCIDs[0].token;
      peerCIDs.clear();
      peerCIDs[0] = {dcid, tok};
    }
    receivedFirstPacket = true;
    // A client can only build a Handshake packet after receiving our Initial, which proves it owns
    // its address. The sending limit is lifted, and Initial packets are no longer needed.
    if (!isClient && kind == PKind::Handshake) {
      addressValidated = true;
      recovery->SetAmplificationBlocked(false, now);
      discardSpace(PacketSpace::Initial);
    }
    // Frames.
    bool ackEliciting = false;
    // The decoder is told the packet type, since early packet types allow only some kinds of
    // frames.
    FrameDecoder dec(plain, packetTypeOf(kind));
    Frame f;
    bool nonProbing = false;
    while (dec.Next(f)) {
      if (IsAckEliciting(f)) ackEliciting = true;
      if (!std::holds_alternative<PaddingFrame>(f) && !std::holds_alternative<PathChallengeFrame>(f) &&
          !std::holds_alternative<PathResponseFrame>(f) && !std::holds_alternative<NewConnectionIDFrame>(f))
        nonProbing = true;
      handleFrame(now, kind, f);
      // A frame may have closed the connection; the frames behind it must not act on it any more.
      if (phase != Phase::Open) break;
    }
    if (!dec.Ok() && phase == Phase::Open) {
      const FrameError& fe = dec.Failure();
      transportError(now, fe.code, fe.frameType, fe.reason);
    }
    if (phase == Phase::Draining || phase == Phase::Terminated) return true;
    // Has to be worked out before Add changes Largest. With Largest at 7, packet 8 is in order,
    // while 9 (a gap) and 6 (late) are out of order and get an ACK at once, so the peer detects
    // loss sooner.
    bool outOfOrder = space.recv.Largest() != kNoPacketNumber && u.pn != space.recv.Largest() + 1;
    bool newest = space.recv.Largest() == kNoPacketNumber || u.pn > space.recv.Largest();
    space.recv.Add(u.pn, now);
    if (ackEliciting) {
      // While no ACK is outstanding the value is set afresh; otherwise it only rises, so that an
      // ACK covering the newest such packet is what confirms.
      if (!space.ackUnconfirmed || u.pn > space.largestEliciting) space.largestEliciting = u.pn;
      space.ackUnconfirmed = true;
      space.ackQueued = true;
      space.elicitingSinceAck++;
      // Handshake spaces are acknowledged at once. In the application space every second
      // ack-eliciting packet is, and a single one waits at most 25 ms.
      if (sp != PacketSpace::AppData || outOfOrder || space.elicitingSinceAck >= 2)
        space.ackNow = true;
      else if (space.ackDeadline == 0)
        space.ackDeadline = now + kOurMaxAckDelay;
    }
    // Server: a newer non-probing packet from another address moves the path.
    if (!isClient && kind == PKind::OneRTT && newest && nonProbing && !(from == remote) && handshakeConfirmed)
      migrate(now, from);
    return true;
  }

  // Switches the sending address right away and checks it in parallel. Until the challenge is
  // answered, amplificationBudget holds us to three times what arrived there; if no answer comes
  // by pathDeadline, onTimeout returns to prevRemote. The caller passes only the newest packet, so
  // a late one from the old address does not move the path back.
  void migrate(MonoTime now, const NetAddr& from) {
    prevRemote = remote;
    remote = from;
    // Fresh random bytes for each move, so that an answer to an earlier challenge does not
    // validate this address.
    RAND_bytes(challenge.data(), int(challenge.size()));
    challengePending = true;
    pathValidating = true;
    pathBytesSent = 0;
    // The datagram that caused the move is the first credit: 1,200 bytes received allow 3,600 to
    // be sent.
    pathBytesReceived = lastDatagramSize;
    pathDeadline = now + std::max<Duration>(3 * pto(), 6 * kInitialRTT);
    // Only the port differs, as when a NAT assigns a new one. The route is most likely the same,
    // so MTU, RTT and the congestion state are kept.
    bool sameHost = prevRemote.ap.addr == from.ap.addr;
    if (sameHost) return;
    // Another host is another path: its MTU, RTT and capacity are unknown, so discovery and the
    // built-in controller start over from the initial datagram size.
    pmtu = pmtuLow = pmtuBase;
    pmtuHigh = std::max(pmtuCeiling, pmtu);
    pmtuProbeSize = pmtuRaise = pmtuLastProbe = 0;
    pmtuFails = 0;
    recovery->ResetForNewPath(ByteCount(pmtu));
  }

  // Moves each key one place: current becomes previous, next becomes current, and a new next key
  // is derived. The old key is kept for three PTOs to open reordered packets.
  void onPeerKeyUpdate(MonoTime now, uint64_t pn) {
    readPrev = std::move(readCur);
    hasReadPrev = true;
    readCur = std::move(readNext);
    // readSecret moves to the phase just entered. A second step from there, in `after`, gives the
    // key beyond it without storing its secret.
    Bytes next(readSecret.size());
    if (qk::NextTrafficSecret(appAead, readSecret, next)) readSecret = next;
    Bytes after(readSecret.size());
    readNext = qk::PacketKey();
    if (qk::NextTrafficSecret(appAead, readSecret, after)) (void)readNext.InitFromSecret(appAead, after);
    readPhase = !readPhase;
    readPhaseFirstPN = pn;
    readPrevDiscard = now + 3 * pto();
    // Follows the peer's update with our own sending key. If we started the update, writePhase has
    // already changed and the two now agree, so nothing rotates a second time.
    if (writePhase != readPhase) rotateWrite();
  }

  uint64_t packetsInPhase = 0;
  // Equal phases mean the last update has been completed by both sides. The peer must also have
  // acknowledged a packet of the present phase, or a second flip of the one-bit phase could not be
  // told from the first.
  bool maybeUpdateKeys() {
    if (!handshakeConfirmed || phase != Phase::Open || writePhase != readPhase) return false;
    PacketNumber la = recovery->LargestAcked(PacketSpace::AppData);
    if (la == kInvalidPacketNumber || uint64_t(la) < writePhaseFirstPN) return false;
    rotateWrite();
    return true;
  }

  // writeCur and writePhase change together, because the header's phase bit must name the key that
  // sealed the packet. The header key appWriteHP is left as it is.
  void rotateWrite() {
    packetsInPhase = 0;
    Bytes next(writeSecret.size());
    if (!qk::NextTrafficSecret(appAead, writeSecret, next)) return;
    writeSecret = next;
    qk::PacketKey k;
    if (!k.InitFromSecret(appAead, writeSecret)) return;
    writeCur = std::move(k);
    writePhase = !writePhase;
    // nextPN is the first number to be sealed with the new key. An acknowledgement at or above it
    // proves that the peer can read this phase.
    writePhaseFirstPN = spaces[2].nextPN;
    keyUpdates++;
  }

  // ---- Frames ----
  void handleFrame(MonoTime now, PKind kind, Frame& f) {
    // The variant selects the onFrame overload at compile time, so adding a frame type to the
    // variant without a matching overload stops the build.
    std::visit([&](auto& fr) { onFrame(now, kind, fr); }, f);
  }

  void onFrame(MonoTime, PKind, PaddingFrame&) {}
  void onFrame(MonoTime, PKind, PingFrame&) {}

  void onFrame(MonoTime now, PKind kind, AckFrame& f) {
    PacketSpace sp = spaceOf(kind);
    // A member buffer reused for each ACK, so that steady traffic need not allocate.
    std::vector<AckedRange>& ranges = ackScratch;
    ranges.clear();
    AckFrame::Ranges it(f);
    AckRange r;
    while (it.Next(r)) ranges.push_back({PacketNumber(r.smallest), PacketNumber(r.largest)});
    AckFrameInfo info;
    info.Largest = PacketNumber(f.largest);
    // 3 is the protocol's default exponent, used until the peer's own value is known.
    uint64_t exp = peerParamsApplied ? peerParams.ackDelayExponent : 3;
    // The field counts units of 2^exp microseconds: 100 with exponent 3 is 800 microseconds, or
    // 800,000 ns after the next line. The cap on the raw value bounds the shift.
    uint64_t delayUs = f.ackDelay < (uint64_t{1} << 40) ? f.ackDelay << exp : (uint64_t{1} << 40);
    // Delays reported in the handshake spaces are not used, since ACKs there are meant to go out
    // at once.
    info.AckDelay = sp == PacketSpace::AppData ? Duration(delayUs * 1000) : 0;
    info.Ranges = ranges;
    AckStatus st = recovery->OnAckReceived(sp, info, now);
    if (st == AckStatus::UnsentPacket)
      return transportError(now, kProtocolViolation, kFrameAck, "ACK of an unsent packet");
    if (st == AckStatus::Malformed) return transportError(now, kFrameEncodingError, kFrameAck, "malformed ACK");
    afterRecoveryCallbacks();
  }
  std::vector<AckedRange> ackScratch;
  int earlyResends = 0;

  void onFrame(MonoTime now, PKind kind, CryptoFrame& f) {
    PacketSpace sp = spaceOf(kind);
    Space& s = spaces[int(sp)];
    uint64_t end = f.offset + f.data.size();
    // Bounds how much memory unread handshake data can take. At read offset 0 a frame may end at
    // 327,680, and one byte more closes the connection.
    if (end > s.cryptoRecv.ReadOffset() + kMaxCryptoGap)
      return transportError(now, kCryptoBufferExceeded, kFrameCrypto, "CRYPTO data beyond the buffer");
    // The peer sends again handshake data we have, and ours is unacknowledged: it has not seen
    // our reply (the acknowledgement went in the same datagrams), so the reply goes again now
    // rather than at our PTO, once per repeat (as the peer's two probes would each be answered),
    // a few times a connection.
    if (sp != PacketSpace::AppData && end <= s.cryptoRecv.ReadOffset() && earlyResends < kMaxEarlyResends &&
        recovery->HasAckElicitingInFlight(sp)) {
      earlyResends++;
      // Adds one probe to those due, with a ceiling of two, and may set probes in the other spaces
      // as well.
      queueProbes(sp, std::min(s.probes + 1, 2));
    }
    s.cryptoRecv.Write(f.offset, f.data);
    size_t n = s.cryptoRecv.Readable();
    if (n == 0) return;
    cryptoScratch.resize(n);
    s.cryptoRecv.Read(cryptoScratch);
    Level lvl = levelOfSpace(sp);
    // CRYPTO frames cut the byte stream anywhere. The reader collects bytes by level until whole
    // messages are there, so one frame may complete none, one or several.
    if (auto r = reader.Add(lvl, cryptoScratch); !r)
      return transportError(now, kCryptoError + uint64_t(tls::kAlertDecodeError), kFrameCrypto,
                            "handshake message too large");
    uint8_t type;
    tls::View whole, body;
    while (phase == Phase::Open && reader.Next(lvl, type, whole, body)) {
      Result<void> r;
      if (lvl == Level::Application) {
        // Type 4 is NewSessionTicket, the one message accepted after the handshake, and only by a
        // client. Other types, such as a TLS KeyUpdate, are a protocol violation in QUIC.
        if (type == 4 && clientHS) {
          r = clientHS->HandleNewSessionTicket(body);
          if (!r) r = {};  // a ticket we cannot use is no reason to close
        } else {
          return transportError(now, kProtocolViolation, kFrameCrypto, "unexpected post-handshake message");
        }
      } else {
        r = hs->Handle(type, whole, body);
      }
      if (!r) {
        // TLS alerts map to QUIC codes by adding them to kCryptoError (0x100): alert 40 is sent as
        // 0x128.
        uint8_t alert = hs->Alert();
        Error err = Error::WithDetail(
            fmt::format("quic: transport error 0x{:x} (local): {}", kCryptoError + alert, r.error().Message()),
            TransportError{kCryptoError + alert, kFrameCrypto, r.error().Message(), false}, {r.error()});
        closeLocal(now, kCryptoError + alert, kFrameCrypto, "", false, err);
        return;
      }
      // Run after each message, not after the whole batch, because a message can produce keys and
      // output that must be in place before the next one is handled.
      if (auto r2 = runActions(); !r2) {
        // A failure that carries a TransportError keeps its own code, as with mismatched
        // parameters; others are reported as an internal error.
        const TransportError* te = r2.error().As<TransportError>();
        uint64_t code = te ? te->Code : kInternalError;
        closeLocal(now, code, kFrameCrypto, te ? te->Reason : "", false, r2.error());
        return;
      }
    }
  }
  std::vector<uint8_t> cryptoScratch;

  // The stream a frame names, made when the peer opens it; null when it is gone (frames of
  // closed streams are ignored). `err` is set on a protocol violation.
  StreamState* streamFor(MonoTime now, uint64_t id, uint64_t frameType, bool peerMustSend, bool peerMustReceive,
                         bool& err) {
    // Three results are possible: a stream; null with err false, for a stream that has finished;
    // or null with err true, after the connection was closed. Callers stop on null in both cases.
    err = false;
    bool local = IsClientStream(StreamID(id)) == isClient;
    bool bidi = IsBidiStream(StreamID(id));
    // Which directions the peer has on it.
    bool peerSends = bidi || !local;
    bool peerReceives = bidi || local;
    if ((peerMustSend && !peerSends) || (peerMustReceive && !peerReceives)) {
      err = true;
      transportError(now, kStreamStateError, frameType, "frame for a direction the stream does not have");
      return nullptr;
    }
    auto it = streams.find(StreamID(id));
    if (it != streams.end()) return it->second.get();
    // The low two bits of an ID tell who opened the stream and whether it is bidirectional, so the
    // rest is its index: ID 12 is number 3 of the client's bidirectional streams.
    uint64_t n = id / 4;
    // Our own stream missing from the map was either opened and released, which is harmless, or
    // never opened, which the peer cannot know about and must not refer to.
    if (local) {
      uint64_t opened = bidi ? localBidiOpened : localUniOpened;
      if (n >= opened) {
        err = true;
        transportError(now, kStreamStateError, frameType, "frame for a stream not yet opened");
      }
      return nullptr;
    }
    uint64_t& opened = bidi ? peerBidiOpened : peerUniOpened;
    uint64_t limit = bidi ? ourMaxBidi : ourMaxUni;
    if (n >= limit) {
      err = true;
      transportError(now, kStreamLimitError, frameType, "stream beyond the limit");
      return nullptr;
    }
    if (n < opened) return nullptr;  // opened earlier and finished
    StreamState* last = nullptr;
    // Using a stream opens those of the same kind below it too. If only number 0 exists and client
    // stream 12 arrives, streams 4, 8 and 12 are made, each with its own event. The limit was
    // checked before, which bounds this loop.
    for (uint64_t k = opened; k <= n; ++k) {
      StreamID sid = StreamIDOf(k, !isClient, bidi);
      last = makeStream(sid);
      emit(Event::NewStream, sid);
    }
    opened = n + 1;
    return last;
  }

  // Gives each direction its flow control only where that direction exists. The caller checks the
  // stream limits and counts the stream as opened.
  StreamState* makeStream(StreamID id) {
    auto s = std::make_unique<StreamState>();
    s->id = id;
    bool local = IsClientStream(id) == isClient;
    bool bidi = IsBidiStream(id);
    s->canSend = bidi || local;
    s->canReceive = bidi || !local;
    if (s->canReceive) {
      s->recvFlow = ReceiveFlow(cfg.InitialStreamReceiveWindow,
                                std::max(cfg.MaxStreamReceiveWindow, cfg.InitialStreamReceiveWindow));
    }
    if (s->canSend) {
      // The send limit comes from the peer's parameters, or for early data from those remembered
      // with the session. With neither it is 0, and applyLimits raises it later.
      const TransportParameters* p = peerParamsApplied ? &peerParams : nullptr;
      if (!p && isClient && hasEarly && earlyParams) p = &*earlyParams;
      uint64_t lim = 0;
      if (p) {
        lim = !bidi   ? p->initialMaxStreamDataUni
              : local ? p->initialMaxStreamDataBidiRemote
                      : p->initialMaxStreamDataBidiLocal;
      }
      s->sendFlow = SendFlow(lim);
    }
    StreamState* raw = s.get();
    streams.emplace(id, std::move(s));
    return raw;
  }
  std::optional<TransportParameters> earlyParams;

  // Once a stream's end is known it cannot move, and no data may lie beyond it. With a final size
  // of 1000, data ending at 1001 fails, and so does a FIN at 900. The first FIN must also not fall
  // below the highest byte received. On failure the connection is already closing.
  Result<void> checkFinal(MonoTime now, StreamState& s, uint64_t end, bool fin, uint64_t frameType) {
    if (s.finalSize) {
      if (end > *s.finalSize || (fin && end != *s.finalSize)) {
        transportError(now, kFinalSizeError, frameType, "data past the final size");
        return Fail(Error::New("final size"));
      }
    } else if (fin && end < s.recvFlow.Highest()) {
      transportError(now, kFinalSizeError, frameType, "final size below data received");
      return Fail(Error::New("final size"));
    }
    return {};
  }

  // Counts by highest offset, not by bytes received, so repeated data costs nothing. If the
  // highest was 1000 and a frame ends at 1500, the stream grows by 500, and only those 500 are
  // charged to the connection.
  bool accountReceived(MonoTime now, StreamState& s, uint64_t end, uint64_t frameType) {
    uint64_t grew = 0;
    if (!s.recvFlow.OnReceived(end, grew)) {
      transportError(now, kFlowControlError, frameType, "stream data beyond the limit");
      return false;
    }
    uint64_t g2;
    if (grew && !connRecv.OnReceived(connRecv.Highest() + grew, g2)) {
      transportError(now, kFlowControlError, frameType, "connection data beyond the limit");
      return false;
    }
    return true;
  }

  void onFrame(MonoTime now, PKind, StreamFrame& f) {
    bool err;
    StreamState* s = streamFor(now, f.streamID, kFrameStream, true, false, err);
    if (!s) return;
    uint64_t end = f.offset + f.data.size();
    if (end > kMaxStreamOffset) return transportError(now, kFrameEncodingError, kFrameStream, "offset too large");
    if (!checkFinal(now, *s, end, f.fin, kFrameStream)) return;
    if (!accountReceived(now, *s, end, kFrameStream)) return;
    // Stored after both checks have passed, so that a rejected frame leaves no final size behind.
    if (f.fin) s->finalSize = end;
    if (s->resetReceived || s->stopCode) {
      // Dropped unread, it counts against the windows all the same: a peer whose data was on the
      // way when we stopped reading (and that then ends the stream rather than resets it) would
      // otherwise shrink the connection window for good.
      discardUnread(*s);
      releaseIfDone(now, *s);
      return;
    }
    // Data that arrives ahead of a gap is stored without an event. The reader is woken only when
    // contiguous bytes grow, or when a FIN completes a stream whose bytes are all there, including
    // an empty one.
    size_t before = s->recv.Readable();
    s->recv.Write(f.offset, f.data);
    if (s->recv.Readable() > before || (f.fin && s->recv.ReadOffset() + s->recv.Readable() == end))
      emit(Event::StreamReadable, s->id);
  }

  void onFrame(MonoTime now, PKind, ResetStreamFrame& f) {
    bool err;
    StreamState* s = streamFor(now, f.streamID, kFrameResetStream, true, false, err);
    if (!s) return;
    if (!checkFinal(now, *s, f.finalSize, true, kFrameResetStream)) return;
    // The final size is charged even though its missing bytes will never arrive, so both sides
    // count the same use of the connection window.
    if (!accountReceived(now, *s, f.finalSize, kFrameResetStream)) return;
    s->finalSize = f.finalSize;
    // A repeated reset, or one for a stream already read to its end, changes nothing for the
    // reader.
    if (s->resetReceived || s->finRead) return;
    s->resetReceived = f.errorCode;
    discardUnread(*s);
    emit(Event::StreamReset, s->id, f.errorCode);
    releaseIfDone(now, *s);
  }

  void onFrame(MonoTime now, PKind, StopSendingFrame& f) {
    bool err;
    StreamState* s = streamFor(now, f.streamID, kFrameStopSending, false, true, err);
    if (!s) return;
    if (s->stopReceived) return;
    s->stopReceived = f.errorCode;
    // The protocol asks for a RESET_STREAM in answer, here with the same code. It is skipped when
    // we have already reset or the peer has acknowledged our FIN.
    if (!s->resetCode && !(s->finAcked)) resetStream(*s, f.errorCode);
    emit(Event::StreamStopSending, s->id, f.errorCode);
  }

  // Drops what the reader of a stream will never consume (up to the highest offset received,
  // the final size once known) and gives it back to the connection window.
  void discardUnread(StreamState& s) {
    // With 5,000 as the highest offset and 2,000 consumed, 3,000 bytes go back to the connection
    // window. A second call finds nothing left, so repeated calls do not credit twice.
    uint64_t unread = s.recvFlow.Highest() - s.recvFlow.Consumed();
    s.recvFlow.Consume(unread);
    connRecv.Consume(unread);
    if (connRecv.ShouldUpdate()) maxDataPending = true;
    s.recv.Clear();
    s.maxStreamDataPending = false;
  }

  void resetStream(StreamState& s, uint64_t code) {
    s.resetCode = code;
    // Must be read before Clear. Bytes never sent were not charged to the peer's window, so the
    // final size ends at what was sent at least once.
    s.resetFinalSize = s.send.SendOffset();
    s.send.Clear();
    s.finPending = false;
    s.resetPending = true;
  }

  void onFrame(MonoTime, PKind, NewTokenFrame& f) {
    if (!isClient) return transportError(now_, kProtocolViolation, kFrameNewToken, "NEW_TOKEN from a client");
    if (f.token.empty() || f.token.size() > 4096) return;
    Event e{Event::NewToken};
    e.data.assign(f.token.begin(), f.token.end());
    events.push_back(std::move(e));
  }

  void onFrame(MonoTime, PKind, MaxDataFrame& f) { connSend.Raise(f.maximum); }

  void onFrame(MonoTime now, PKind, MaxStreamDataFrame& f) {
    bool err;
    StreamState* s = streamFor(now, f.streamID, kFrameMaxStreamData, false, true, err);
    if (!s) return;
    s->sendFlow.Raise(f.maximum);
  }

  void onFrame(MonoTime now, PKind, MaxStreamsFrame& f) {
    if (f.maximum > kMaxStreams)
      return transportError(now, kFrameEncodingError, kFrameMaxStreamsBidi, "too many streams");
    uint64_t& lim = f.bidi ? peerMaxBidi : peerMaxUni;
    // Old MAX_STREAMS frames can arrive late; a lower value is ignored, and an event is raised
    // only when more streams became possible.
    if (f.maximum > lim) {
      lim = f.maximum;
      emit(Event::StreamsAvailable);
    }
  }

  void onFrame(MonoTime, PKind, DataBlockedFrame&) {}
  void onFrame(MonoTime now, PKind, StreamDataBlockedFrame& f) {
    bool err;
    (void)streamFor(now, f.streamID, kFrameStreamDataBlocked, true, false, err);
  }
  void onFrame(MonoTime now, PKind, StreamsBlockedFrame& f) {
    if (f.limit > kMaxStreams) transportError(now, kFrameEncodingError, kFrameStreamsBlockedBidi, "too many streams");
  }

  void onFrame(MonoTime now, PKind, NewConnectionIDFrame& f) {
    if (dcid.Empty())
      return transportError(now, kProtocolViolation, kFrameNewConnectionID, "NEW_CONNECTION_ID for an empty ID");
    // Also ensures that the ID in this frame survives its own retirement request, so at least one
    // ID is left to use.
    if (f.retirePriorTo > f.sequence)
      return transportError(now, kFrameEncodingError, kFrameNewConnectionID, "retire prior to beyond the sequence");
    if (f.sequence < peerRetirePriorTo) {
      // Already retired: retire it right away.
      if (retirePending.size() < kMaxPendingRetires) retirePending.push_back(f.sequence);
      return;
    }
    auto it = peerCIDs.find(f.sequence);
    // The same frame may arrive twice after a retransmission. It is accepted silently if the ID
    // matches, while a different ID under the same number is an error.
    if (it != peerCIDs.end()) {
      if (!(it->second.cid == f.cid)) transportError(now, kProtocolViolation, kFrameNewConnectionID, "sequence reused");
      return;
    }
    peerCIDs[f.sequence] = {f.cid, f.resetToken};
    if (f.retirePriorTo > peerRetirePriorTo) {
      peerRetirePriorTo = f.retirePriorTo;
      // Gives up the IDs below the new mark and queues a RETIRE_CONNECTION_ID for each. The
      // frame's own ID was added above, so there is a replacement to move to.
      for (auto i = peerCIDs.begin(); i != peerCIDs.end();) {
        if (i->first < peerRetirePriorTo) {
          if (retirePending.size() >= kMaxPendingRetires)
            return transportError(now, kConnectionIDLimitError, kFrameNewConnectionID, "too many retirements");
          retirePending.push_back(i->first);
          i = peerCIDs.erase(i);
        } else {
          ++i;
        }
      }
      // The ID our packets carry has just been retired, so switch to the lowest one left before
      // the next packet is built.
      if (!peerCIDs.count(dcidSeq) && !peerCIDs.empty()) {
        dcidSeq = peerCIDs.begin()->first;
        dcid = peerCIDs.begin()->second.cid;
      }
    }
    // Checked after the retirements, because one frame may add an ID and retire older ones. With a
    // limit of 4, a fifth left over closes the connection.
    if (peerCIDs.size() > kOurActiveCIDLimit)
      transportError(now, kConnectionIDLimitError, kFrameNewConnectionID, "more connection IDs than the limit");
  }

  void onFrame(MonoTime now, PKind, RetireConnectionIDFrame& f) {
    // A number we have not issued is an error, whereas one issued and already gone is ignored
    // below as a repeat.
    if (f.sequence >= ourNextSeq)
      return transportError(now, kProtocolViolation, kFrameRetireConnectionID, "retiring an unissued ID");
    auto it = ourCIDs.find(f.sequence);
    if (it == ourCIDs.end()) return;
    Event e{Event::ConnectionIDRetired};
    e.cid = it->second.cid;
    events.push_back(std::move(e));
    ourCIDs.erase(it);
    uint64_t limit = std::min<uint64_t>(peerParams.activeConnectionIDLimit, kOurActiveCIDLimit);
    // Each retired ID is replaced, so the peer keeps spare ones for moving to another path.
    if (ourCIDs.size() < limit && phase == Phase::Open) addOurCID(RandomConnectionID(), false);
  }

  void onFrame(MonoTime, PKind, PathChallengeFrame& f) {
    // At most four answers wait; further challenges are dropped, and the peer may send new ones.
    // The address is copied because currentFrom does not outlive the packet.
    if (responses.size() < 4) responses.push_back({f.data, *currentFrom});
  }
  const NetAddr* currentFrom = nullptr;

  void onFrame(MonoTime, PKind, PathResponseFrame& f) {
    // Matched by its data, whichever address it came from. Clearing pathValidating also lifts the
    // limit on what may be sent to the new address.
    if (pathValidating && f.data == challenge) {
      pathValidating = false;
      challengePending = false;
      pathDeadline = 0;
    }
  }

  void onFrame(MonoTime now, PKind, ConnectionCloseFrame& f) {
    // The peer's reason is cut to 1,024 bytes, which bounds what is kept in error messages.
    std::string reason(reinterpret_cast<const char*>(f.reason.data()), std::min<size_t>(f.reason.size(), 1024));
    Error err = f.application
                    ? Error::WithDetail(fmt::format("Application error 0x{:x} (remote): {}", f.errorCode, reason),
                                        ApplicationError{f.errorCode, reason, true})
                    : Error::WithDetail(fmt::format("quic: transport error 0x{:x} (remote): {}", f.errorCode, reason),
                                        TransportError{f.errorCode, f.frameType, reason, true});
    // If we closed first, the error reported is ours, and the peer's frame only moves the phase to
    // Draining, in which nothing more is sent.
    if (phase == Phase::Open) closed(err);
    phase = Phase::Draining;
    closeDeadline = now + 3 * pto();
    closePending = false;
  }

  void onFrame(MonoTime now, PKind, HandshakeDoneFrame&) {
    if (!isClient) return transportError(now, kProtocolViolation, kFrameHandshakeDone, "HANDSHAKE_DONE from a client");
    if (!handshakeComplete) return;
    confirm();
  }

  void onFrame(MonoTime now, PKind, DatagramFrame& f) {
    if (!cfg.EnableDatagrams) return transportError(now, kProtocolViolation, kFrameDatagram, "datagrams not enabled");
    if (f.data.size() > ourMaxDatagramFrame())
      return transportError(now, kProtocolViolation, kFrameDatagram, "datagram too large");
    // When the queue is full the oldest datagram makes room, so a slow reader sees the most recent
    // ones.
    if (dgRecv.size() >= kMaxDatagramReceiveQueue) dgRecv.pop_front();
    dgRecv.emplace_back(f.data.begin(), f.data.end());
    emit(Event::DatagramReceived);
  }

  // ============================================================================================
  // Recovery callbacks
  void OnPacketAcked(PacketSpace, const SentPacket& p) override {
    // Runs inside a call into Recovery, so it must not call Recovery itself. Work that needs it,
    // and the release of streams, is left to afterRecoveryCallbacks. The frames are handled before
    // eraseSent clears them.
    SentRecord* r = findSent(p.Handle);
    if (!r) return;
    for (const FrameRef& fr : r->frames) onAcked(r->space, fr);
    eraseSent(*r);
  }
  void OnPacketLost(PacketSpace, const SentPacket& p) override {
    lostPackets++;
    SentRecord* r = findSent(p.Handle);
    if (!r) return;
    for (const FrameRef& fr : r->frames) onLost(r->space, fr);
    eraseSent(*r);
  }
  void OnPacketDiscarded(PacketSpace, const SentPacket& p) override {
    if (SentRecord* r = findSent(p.Handle)) eraseSent(*r);
  }

  // Streams that may have ended, collected during callbacks and released afterwards. An ID can
  // appear more than once.
  std::vector<StreamID> maybeDone;
  uint64_t lostPackets = 0;

  StreamState* streamOf(uint64_t id) {
    auto it = streams.find(StreamID(id));
    return it == streams.end() ? nullptr : it->second.get();
  }

  void onAcked(PacketSpace sp, const FrameRef& fr) {
    switch (fr.kind) {
      case FrameRef::Stream: {
        StreamState* sp = streamOf(fr.a);
        // A stream that was released or reset has dropped its send buffer, so the acknowledgement
        // has nothing to free.
        if (!sp || sp->resetCode) return;
        StreamState& s = *sp;
        uint64_t before = s.send.Buffered();
        s.send.OnAcked(fr.b, fr.len);
        if (fr.fin) s.finAcked = true;
        // Acknowledged bytes have made room in the stream's budget. wantWritable is cleared, so a
        // waiting writer gets one event and not one for each ACK.
        if (s.send.Buffered() < before && s.wantWritable) {
          s.wantWritable = false;
          emit(Event::StreamWritable, s.id);
        }
        if (s.SendDone()) maybeDone.push_back(s.id);
        return;
      }
      case FrameRef::Crypto: spaces[int(sp)].cryptoSend.OnAcked(fr.b, fr.len); return;
      case FrameRef::Reset: {
        StreamState* st = streamOf(fr.a);
        if (!st) return;
        st->resetAcked = true;
        maybeDone.push_back(StreamID(fr.a));
        return;
      }
      case FrameRef::Ack: {
        Space& s = spaces[int(sp)];
        // The peer has seen our ACK up to this number, so older ranges need not be reported again.
        // This keeps ACK frames short.
        s.recv.DropBelow(fr.a);
        if (fr.a >= s.largestEliciting) s.ackUnconfirmed = false;
        return;
      }
      case FrameRef::PMTUProbe:
        // Only the size is noted here, since raising the datagram size means calling Recovery.
        if (fr.a == pmtuProbeSize) {
          pmtuRaise = size_t(fr.a);
          pmtuProbeSize = 0;
        }
        return;
      case FrameRef::NewCID: {
        auto it = ourCIDs.find(fr.a);
        if (it != ourCIDs.end()) it->second.announced = true;
        return;
      }
      default: return;
    }
  }

  // Queues the content again rather than the old packet: stream and CRYPTO ranges return to their
  // buffers, and control frames get their flag back. It may run for a packet that is still in
  // flight, so items already acknowledged are checked for first.
  void onLost(PacketSpace sp, const FrameRef& fr) {
    switch (fr.kind) {
      case FrameRef::Stream: {
        StreamState* sp = streamOf(fr.a);
        if (!sp || sp->resetCode) return;
        StreamState& s = *sp;
        s.send.OnLost(fr.b, fr.len);
        if (fr.fin && !s.finAcked) s.finPending = true;
        return;
      }
      case FrameRef::Crypto:
        if (!spaces[int(sp)].discarded) spaces[int(sp)].cryptoSend.OnLost(fr.b, fr.len);
        return;
      case FrameRef::Reset:
        if (StreamState* st = streamOf(fr.a); st && !st->resetAcked) st->resetPending = true;
        return;
      case FrameRef::Stop:
        // Not repeated once the final size is known, since the peer has nothing further to stop
        // sending.
        if (StreamState* st = streamOf(fr.a); st && !st->finalSize) st->stopPending = true;
        return;
      case FrameRef::MaxData: maxDataPending = true; return;
      case FrameRef::MaxStreamData:
        if (StreamState* st = streamOf(fr.a); st && !st->finalSize && !st->stopCode) st->maxStreamDataPending = true;
        return;
      case FrameRef::MaxStreams: (fr.a ? maxStreamsBidiPending : maxStreamsUniPending) = true; return;
      case FrameRef::NewCID: {
        auto it = ourCIDs.find(fr.a);
        if (it != ourCIDs.end() && !it->second.announced) it->second.pending = true;
        return;
      }
      case FrameRef::RetireCID:
        if (retirePending.size() < kMaxPendingRetires) retirePending.push_back(fr.a);
        return;
      case FrameRef::HandshakeDone: handshakeDonePending = true; return;
      case FrameRef::PMTUProbe:
        if (fr.a == pmtuProbeSize) {
          pmtuProbeSize = 0;
          // One loss may be plain congestion, so a size fails only after two. With bounds 1280 and
          // 1500 the probe is 1390; lost twice, it sets pmtuHigh to 1389, and the next probe is
          // 1335.
          if (++pmtuFails >= 2) {
            pmtuHigh = size_t(fr.a) - 1;
            pmtuFails = 0;
          }
        }
        return;
      default: return;
    }
  }

  // Queues again what the oldest `packets` ack-eliciting packets in flight carried, as if they
  // were lost (they stay in flight and may still be acknowledged). PTO probes that were PINGs
  // only would leave a path that keeps dropping the packets with frames and passing the probes
  // (a periodic loss the sender's rounds fall in step with) delivering nothing at all.
  void resendOldestInFlight(int packets) {
    // Handles are collected first and acted on after the walk, so the flags and buffers change
    // only once Recovery has finished iterating.
    std::vector<uint64_t>& handles = resendHandles;
    handles.clear();
    recovery->ForEachUnacked(PacketSpace::AppData, [&](const SentPacket& p) {
      if (int(handles.size()) < packets && p.AckEliciting && !p.IsPMTUProbe && !p.IsPathProbe)
        handles.push_back(p.Handle);
    });
    for (uint64_t h : handles) {
      SentRecord* r = findSent(h);
      if (!r) continue;
      for (const FrameRef& fr : r->frames)
        if (fr.kind != FrameRef::PMTUProbe) onLost(r->space, fr);
    }
  }
  std::vector<uint64_t> resendHandles;

  // `probes` ack-eliciting packets in `space`, and as many in each other space with
  // ack-eliciting data in flight, coalesced in the same datagrams (the Initial and Handshake
  // flights of a server, the Finished and the first 1-RTT packets of a client): what was lost
  // with the probed space's packets goes again a round earlier than its own PTO would send it.
  void queueProbes(PacketSpace space, int probes) {
    const PKind kinds[kPacketSpaces] = {PKind::Initial, PKind::Handshake, PKind::OneRTT};
    for (int i = 0; i < kPacketSpaces; ++i) {
      PacketSpace sp = PacketSpace(i);
      if (sp != space && (spaces[i].discarded || !writeKeysFor(kinds[i]) || !recovery->HasAckElicitingInFlight(sp)))
        continue;
      // Takes the larger count instead of adding, so a space that already has probes due does not
      // pile up more.
      spaces[i].probes = std::max(spaces[i].probes, probes);
      // A handshake probe repeats the unacknowledged CRYPTO data (buildPacket); an application
      // one, when no stream data waits, what the oldest packets in flight carried.
      if (sp == PacketSpace::AppData && !hasStreamData(false)) resendOldestInFlight(probes);
    }
  }

  // Work the recovery callbacks left for after the call (they may not call Recovery).
  void afterRecoveryCallbacks() {
    // To be called after each call into Recovery that can acknowledge or lose packets. It applies
    // a confirmed larger MTU first, then releases finished streams.
    if (pmtuRaise) {
      pmtu = std::max(pmtu, pmtuRaise);
      pmtuLow = pmtu;
      pmtuFails = 0;
      recovery->SetMaxDatagramSize(ByteCount(pmtu));
      pmtuRaise = 0;
    }
    for (StreamID id : maybeDone) {
      // Looked up again because an earlier entry for the same ID may already have released the
      // stream.
      auto it = streams.find(id);
      if (it != streams.end()) releaseIfDone(now_, *it->second);
    }
    maybeDone.clear();
  }

  // Drops a stream whose both directions ended; a peer's stream frees a slot of its kind.
  void releaseIfDone(MonoTime, StreamState& s) {
    // May destroy s, so callers must not touch it afterwards.
    if (!s.SendDone() || !s.ReceiveDone()) return;
    // A RESET_STREAM or STOP_SENDING still to be written needs the stream's fields, so the stream
    // stays.
    if (s.resetPending || s.stopPending) return;
    StreamID id = s.id;
    bool local = IsClientStream(id) == isClient;
    if (!local) {
      if (IsBidiStream(id)) {
        peerBidiClosed++;
        // New slots are announced when half or fewer of the limit remain, not after each stream.
        // With a limit of 100, the 50th closed stream gives (100 - 50) * 2 = 100, which raises the
        // flag, and writeControl announces 150.
        if (ourMaxBidi < kMaxStreams && (ourMaxBidi - peerBidiClosed) * 2 <= ourBidiLimit) maxStreamsBidiPending = true;
      } else {
        peerUniClosed++;
        if (ourMaxUni < kMaxStreams && (ourMaxUni - peerUniClosed) * 2 <= ourUniLimit) maxStreamsUniPending = true;
      }
    }
    streams.erase(id);
  }

  // ============================================================================================
  // Sending
  bool ccAllowsNow(MonoTime now) {
    if (!recovery->CanSend()) return false;
    if (!recovery->HasPacingBudget(now)) {
      MonoTime t = recovery->TimeUntilSend();
      // If the pacer names no later time, the wake-up is set a quarter of a millisecond ahead, so
      // that the timer does not fire at once over and over.
      pacingWake = t > now ? t : now + kMs / 4;
      return false;
    }
    return true;
  }

  // Tells whether a stream frame could go out now. Lost data and a pending FIN need no credit,
  // because lost bytes were charged when first sent and a FIN takes none.
  bool hasStreamData(bool early) const {
    for (auto& [id, s] : streams) {
      if (!s->canSend || s->resetCode) continue;
      // Only the client writes in 0-RTT, and only on the streams it opened itself.
      if (early && !(IsClientStream(id) == isClient)) continue;
      if (s->send.HasLost() || s->finPending) return true;
      if (s->send.HasNew() && s->sendFlow.Credit() > 0 && connSend.Credit() > 0) return true;
    }
    return false;
  }

  bool hasAppControl() const {
    if (handshakeDonePending || maxDataPending || maxStreamsBidiPending || maxStreamsUniPending ||
        streamsBlockedBidiPending || streamsBlockedUniPending || dataBlockedPending || challengePending ||
        hasLocalResponse() || !retirePending.empty() || !newTokensToSend.empty() || pingPending || !dgSend.empty())
      return true;
    for (auto& [seq, c] : ourCIDs)
      if (c.pending) return true;
    for (auto& [id, s] : streams)
      if (s->resetPending || s->stopPending || s->maxStreamDataPending || s->maxDataBlockedPending) return true;
    return false;
  }

  bool hasLocalResponse() const {
    // Answers for other addresses do not count here: they go out alone through
    // buildForeignResponse and would otherwise ask for a packet that cannot carry them.
    for (auto& r : responses)
      if (r.from == remote) return true;
    return false;
  }

  bool ackDue(const Space& s, MonoTime now) const {
    return s.ackQueued && (s.ackNow || (s.ackDeadline && now >= s.ackDeadline));
  }

  // What a packet of `kind` would carry now; `eliciting` also counts what the congestion
  // controller must allow.
  bool wantsPacket(PKind kind, MonoTime now, bool ccOK) {
    PacketSpace sp = spaceOf(kind);
    Space& s = spaces[int(sp)];
    if (s.discarded) return false;
    if (!writeKeysFor(kind)) return false;
    // While closing, just the CONNECTION_CLOSE matters, and it goes at every level whose keys
    // still exist, because the peer may not yet be able to read the highest one.
    if (phase == Phase::Closing) return closePending;
    if (kind == PKind::ZeroRTT) {
      if (hasAppWrite || earlyRejected) return false;
      return (ccOK || s.probes > 0) && hasStreamData(true);
    }
    // Due ACKs and probes are tested before the congestion check on purpose: ACK-only packets are
    // not congestion controlled, and a probe must go out even with a full window.
    if (ackDue(s, now)) return true;
    if (s.probes > 0) return true;
    if (!ccOK) return false;
    if (s.cryptoSend.HasLost() || s.cryptoSend.HasNew()) return true;
    if (kind == PKind::OneRTT) return hasAppControl() || hasStreamData(false);
    return false;
  }

  bool writeKeysFor(PKind kind) const {
    switch (kind) {
      case PKind::Initial: return initialKeys.hasWrite;
      case PKind::Handshake: return handshakeKeys.hasWrite;
      case PKind::ZeroRTT: return isClient && hasEarly && !hasAppWrite;
      // A client waits for the end of the handshake before it uses 1-RTT keys, while a server may
      // send with them as soon as they exist.
      case PKind::OneRTT: return hasAppWrite && (isClient ? handshakeComplete : true);
    }
    return false;
  }

  size_t amplificationBudget() const {
    // A new path not validated yet gets three times what arrived on it, as the first one did.
    if (pathValidating) {
      // Until the address is proven, 1,200 bytes received allow 3,600 to be sent in all. SIZE_MAX,
      // returned below, means no limit, and Send compares with it before probing the MTU.
      uint64_t limit = 3 * pathBytesReceived;
      return limit > pathBytesSent ? size_t(limit - pathBytesSent) : 0;
    }
    if (isClient || addressValidated) return SIZE_MAX;
    uint64_t limit = 3 * bytesReceived;
    return limit > bytesSent ? size_t(limit - bytesSent) : 0;
  }
  uint64_t pathBytesReceived = 0, pathBytesSent = 0;

  // One datagram of at most `cap` bytes; returns its size.
  size_t buildDatagram(MonoTime now, uint8_t* out, size_t cap) {
    size_t amp = amplificationBudget();
    if (amp < cap) cap = amp;
    // Less room than this is not worth a packet. Recovery is told that the limit blocks us; the
    // peer's next datagram lifts that in receiveInPlace.
    if (cap < 64) {
      if (!isClient && !addressValidated) recovery->SetAmplificationBlocked(true, now);
      return 0;
    }
    bool ccOK = ccAllowsNow(now);
    // The order in the datagram: a 1-RTT packet has no length field and runs to the end, so it
    // must come last.
    PKind kinds[4] = {PKind::Initial, PKind::ZeroRTT, PKind::Handshake, PKind::OneRTT};
    bool want[4];
    int last = -1;
    bool hasInitial = false;
    for (int i = 0; i < 4; ++i) {
      want[i] = wantsPacket(kinds[i], now, ccOK);
      if (want[i]) last = i;
    }
    if (last < 0) return 0;
    // A client's datagram with an Initial, and a server's with an ack-eliciting Initial, is
    // padded to 1,200 bytes (RFC 9000, section 14.1).
    size_t used = 0;
    for (int i = 0; i < 4; ++i) {
      if (!want[i]) continue;
      bool isLast = i == last;
      size_t padTo = 0;
      size_t target = std::min(cap, kMinInitialDatagram);
      // Padding goes into the last planned packet. With 300 bytes used by an Initial and a
      // full-size cap, the Handshake packet behind it is asked to fill 900, which makes 1,200.
      if (isLast && (hasInitial || kinds[i] == PKind::Initial) && target > used) padTo = target - used;
      bool eliciting = false;
      size_t n = buildPacket(kinds[i], now, out + used, cap - used, padTo, ccOK, eliciting);
      if (n == 0) continue;
      if (kinds[i] == PKind::Initial) {
        hasInitial = true;
        initialEliciting = eliciting;
      }
      used += n;
      // Once the client has sent a Handshake packet the Initial keys have served their purpose. It
      // comes after the Initial of this same datagram has been built.
      if (kinds[i] == PKind::Handshake && isClient && !spaces[0].discarded) discardSpace(PacketSpace::Initial);
      if (cap - used < 64) break;
    }
    // The packet meant to carry the padding found nothing to say: zero bytes after the packets
    // (receivers drop them as an unparsable packet) still make the datagram its minimum size.
    size_t target = std::min(cap, kMinInitialDatagram);
    if (hasInitial && used < target) {
      std::memset(out + used, 0, target - used);
      used = target;
    }
    if (used) {
      bytesSent += used;
      if (pathValidating) pathBytesSent += used;
      lastSent = now;
    }
    return used;
  }
  bool initialEliciting = false;

  size_t buildPacket(PKind kind, MonoTime now, uint8_t* out, size_t cap, size_t padTo, bool ccOK, bool& eliciting) {
    // Builds and seals one packet at out, and returns 0 if there was nothing to send or no room.
    // Frames are written first, then padding, then the packet is protected; only after that does
    // the packet number move on and Recovery learn of it.
    PacketSpace sp = spaceOf(kind);
    Space& s = spaces[int(sp)];
    PacketNumber la = recovery->LargestAcked(sp);
    uint64_t largestAcked = la == kInvalidPacketNumber ? kNoPacketNumber : uint64_t(la);
    uint64_t pn = s.nextPN;
    // The further pn lies from the last acknowledged number, the more bytes the peer needs to
    // restore it.
    size_t pnLen = PacketNumberLength(pn, largestAcked);
    size_t pnOffset = 0, hdr = 0;
    std::span<uint8_t> buf(out, cap);
    if (kind == PKind::OneRTT) {
      ShortHeader sh;
      sh.dcid = dcid;
      sh.pn = pn;
      sh.pnLen = pnLen;
      sh.keyPhase = writePhase;
      hdr = WriteShortHeader(buf, sh, pnOffset);
    } else {
      LongHeader lh;
      lh.type = packetTypeOf(kind);
      lh.dcid = dcid;
      lh.scid = ourSCID();
      if (kind == PKind::Initial && isClient) lh.token = token;
      lh.pn = pn;
      lh.pnLen = pnLen;
      hdr = WriteLongHeader(buf, lh, pnOffset);
    }
    // Needs space for the tag and a few bytes of frames; otherwise the packet is left for the next
    // datagram.
    if (hdr == 0 || cap < hdr + qk::kTagLen + 8) return 0;
    // 16383 is the largest value of a two-byte length field. That length covers the packet number,
    // the payload and the tag, so both are subtracted.
    size_t maxPayload = std::min<size_t>(cap - hdr - qk::kTagLen, 16383 - pnLen - qk::kTagLen);
    std::span<uint8_t> payload(out + hdr, maxPayload);
    Cursor w(payload);
    scratch.clear();
    eliciting = false;
    bool probe = s.probes > 0;
    bool pmtuProbe = false;

    auto room = [&]() { return std::span<uint8_t>(w.Pos(), w.Left()); };
    auto advance = [&](size_t n) {
      // An encoder returns 0 when its frame does not fit. Callers then leave the pending flag set,
      // and the frame goes in a later packet.
      if (n) w.Skip(n);
      return n > 0;
    };

    // ACK; a probe repeats it (the last one may have been lost with everything else), and so
    // does any ack-eliciting packet until the peer acknowledges one that carried it: an
    // ACK-only packet lost is never sent again, and the peer would otherwise learn what arrived
    // only from the ACK in our next probe, its RTT sample stretched by our PTO period.
    const bool ackAgain = !s.ackQueued && !probe && s.ackUnconfirmed && ccOK && phase == Phase::Open;
    // Remembers the size of a repeated ACK, so that it can be taken out again if a waiting
    // datagram needs the room.
    size_t ackAgainLen = 0;
    if ((s.ackQueued || probe || ackAgain) && kind != PKind::ZeroRTT && !s.recv.Empty()) {
      const auto ranges = s.recv.Ranges();
      uint64_t delay = 0;
      // The time since the newest packet arrived, in microseconds and scaled by our exponent: 800
      // microseconds becomes 100. The peer subtracts it from its RTT sample.
      if (sp == PacketSpace::AppData && now > s.recv.LargestTime())
        delay = uint64_t((now - s.recv.LargestTime()) / 1000) >> kOurAckDelayExponent;
      size_t n = WriteAck(room(), ranges, delay, nullptr);
      if (advance(n)) {
        if (ackAgain) ackAgainLen = n;
        // An ACK is recorded although it is never resent: its acknowledgement tells us which
        // ranges the peer already knows.
        scratch.push_back({FrameRef::Ack, false, 0, s.recv.Largest(), 0});
        s.ackQueued = false;
        s.ackNow = false;
        s.elicitingSinceAck = 0;
        s.ackDeadline = 0;
      }
    }

    if (phase == Phase::Closing) {
      ConnectionCloseFrame cf = closeFrame;
      std::string reason = closeReason;
      if (cf.application && kind != PKind::OneRTT) {
        // An application close before 1-RTT keys hides its code (RFC 9000, section 10.2.3).
        cf.application = false;
        cf.errorCode = kApplicationError;
        cf.frameType = 0;
        reason.clear();
      }
      cf.reason = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(reason.data()), reason.size());
      advance(WriteConnectionClose(room(), cf));
    } else {
      // Without permission or a probe, the packet carries an ACK at most.
      bool mayElicit = ccOK || probe;
      if (mayElicit) {
        // CRYPTO. A handshake probe with none left to send repeats what is unacknowledged, each
        // probe of the round: a path that drops every other datagram would otherwise pass only
        // the probes without data, every round.
        if (probe && sp != PacketSpace::AppData && !s.cryptoSend.HasLost() && !s.cryptoSend.HasNew())
          s.cryptoSend.ResendAll();
        if (kind != PKind::ZeroRTT) writeCrypto(s, w, room, advance, eliciting);
        if (kind == PKind::OneRTT) writeControl(now, w, room, advance, eliciting);
        if (kind == PKind::OneRTT || kind == PKind::ZeroRTT) {
          if (kind == PKind::OneRTT) {
            // A repeated ACK alone gives way to a datagram it leaves no room for (datagrams are
            // not split): the datagram would otherwise wait as long as the ACK is repeated.
            if (ackAgainLen && w.Len() == ackAgainLen && !dgSend.empty() &&
                DatagramFrameOverhead(dgSend.front().size(), true) + dgSend.front().size() > w.Left()) {
              w = Cursor(payload);
              scratch.clear();
              ackAgainLen = 0;
            }
            writeDatagrams(w, room, advance, eliciting);
          }
          writeStreams(kind, w, room, advance, eliciting);
        }
      }
      // A probe that found no data, and a keep-alive, still need an answer from the peer, so a
      // PING makes the packet ack-eliciting.
      if ((probe || pingPending) && !eliciting && kind != PKind::ZeroRTT) {
        if (advance(WritePing(room()))) eliciting = true;
        pingPending = false;
      }
    }
    size_t payloadLen = w.Len();
    // The repeated ACK goes only with other frames.
    if (payloadLen == 0 || (ackAgain && !eliciting)) return 0;
    // Used up only by a packet that asks for an answer; otherwise the probe remains due.
    if (probe && eliciting) s.probes--;
    // Padding: the header-protection sample, and the datagram minimum.
    size_t minPayload = MinPayloadForSample(pnLen);
    // padTo is the size of the whole packet, so header and tag are taken off to get the payload's
    // share.
    if (padTo > 0 && hdr + payloadLen + qk::kTagLen < padTo)
      minPayload = std::max(minPayload, padTo - hdr - qk::kTagLen);
    bool padded = false;
    if (payloadLen < minPayload) {
      size_t n = std::min(minPayload - payloadLen, w.Left());
      // PADDING frames are single zero bytes, so clearing the space is enough.
      std::memset(w.Pos(), 0, n);
      w.Skip(n);
      payloadLen = w.Len();
      padded = true;
    }
    qk::PacketKey* pk = nullptr;
    qk::HeaderKey* hk = nullptr;
    switch (kind) {
      case PKind::Initial: pk = &initialKeys.write.packet, hk = &initialKeys.write.header; break;
      case PKind::Handshake: pk = &handshakeKeys.write.packet, hk = &handshakeKeys.write.header; break;
      case PKind::ZeroRTT: pk = &earlyKeys.packet, hk = &earlyKeys.header; break;
      case PKind::OneRTT: pk = &writeCur, hk = &appWriteHP; break;
    }
    size_t size = ProtectPacket(std::span<uint8_t>(out, hdr + payloadLen + qk::kTagLen), pnOffset, pnLen, payloadLen,
                                pn, *pk, *hk);
    if (size == 0) return 0;
    // Comes after sealing, because nextSent may rotate the write key. This packet's header already
    // names the old phase and must be sealed with the old key.
    SentPacket p = nextSent(s, pn, now, size, eliciting);
    // Padding for the header-protection sample leaves an ACK-only packet out of flight (nothing
    // would ever acknowledge it); padding a datagram to the Initial minimum does not.
    p.InFlight = eliciting || (padded && padTo > 0);
    p.IsPMTUProbe = pmtuProbe;
    // A packet without tracked frames gets no record here; addSent fills the gap when the next one
    // is added.
    if (!scratch.empty()) addSent(p.Handle, sp, scratch, uint32_t(size));
    recovery->OnPacketSent(sp, p);
    // The idle timer restarts with the first ack-eliciting packet after one was received.
    if (eliciting && !elicitingSinceReceive) {
      // Only the first such packet after something was received moves the idle deadline. If each
      // one did, a sender with a dead peer would never time out.
      lastAckElicitingSent = now;
      elicitingSinceReceive = true;
    }
    return size;
  }

  template <class Room, class Adv>
  void writeCrypto(Space& s, Cursor& w, Room room, Adv advance, bool& eliciting) {
    while (true) {
      auto c = s.cryptoSend.Next(w.Left());
      if (c.len == 0) return;
      size_t hdr = CryptoFrameHeaderSize(c.offset, c.len);
      if (hdr >= w.Left()) return;
      size_t len = std::min(c.len, w.Left() - hdr);
      // Worked out again, because the length is encoded in a variable number of bytes and a
      // shorter piece may need a smaller header.
      hdr = CryptoFrameHeaderSize(c.offset, len);
      if (hdr + len > w.Left()) len = w.Left() - hdr;
      if (len == 0) return;
      c.len = len;
      cryptoTmp.resize(len);
      s.cryptoSend.Copy(c.offset, cryptoTmp);
      if (!advance(WriteCrypto(room(), c.offset, cryptoTmp))) return;
      // Marked as sent only after the frame is in the packet, so a failed write leaves the bytes
      // queued.
      s.cryptoSend.Sent(c);
      scratch.push_back({FrameRef::Crypto, false, uint32_t(len), 0, c.offset});
      eliciting = true;
    }
  }
  std::vector<uint8_t> cryptoTmp;

  template <class Room, class Adv>
  void writeControl(MonoTime now, Cursor&, Room room, Adv advance, bool& eliciting) {
    // Records a frame whose loss must be noticed. Frames written without it just make the packet
    // ack-eliciting.
    auto note = [&](FrameRef fr) {
      scratch.push_back(fr);
      eliciting = true;
    };
    if (handshakeDonePending && !isClient) {
      if (advance(WriteHandshakeDone(room()))) {
        handshakeDonePending = false;
        note({FrameRef::HandshakeDone});
      }
    }
    for (auto it = responses.begin(); it != responses.end();) {
      if (!(it->from == remote)) {
        ++it;
        continue;
      }
      // No room left: the rest stays queued for the next packet. The other loops here stop in the
      // same way.
      if (!advance(WritePathResponse(room(), it->data))) break;
      it = responses.erase(it);
      eliciting = true;
    }
    if (challengePending) {
      if (advance(WritePathChallenge(room(), challenge))) {
        challengePending = false;
        eliciting = true;
      }
    }
    while (!retirePending.empty()) {
      uint64_t seq = retirePending.front();
      if (!advance(WriteRetireConnectionID(room(), seq))) break;
      retirePending.pop_front();
      note({FrameRef::RetireCID, false, 0, seq, 0});
    }
    for (auto& [seq, c] : ourCIDs) {
      if (!c.pending) continue;
      NewConnectionIDFrame f;
      f.sequence = seq;
      f.retirePriorTo = 0;
      f.cid = c.cid;
      f.resetToken = c.token;
      if (!advance(WriteNewConnectionID(room(), f))) break;
      c.pending = false;
      note({FrameRef::NewCID, false, 0, seq, 0});
    }
    while (!newTokensToSend.empty()) {
      if (!advance(WriteNewToken(room(), newTokensToSend.front()))) break;
      newTokensToSend.pop_front();
      eliciting = true;
    }
    Duration srtt = recovery->RTT().SmoothedRTT();
    if (maxDataPending) {
      // The limit is worked out as the frame is written, from the window, the time and the
      // smoothed RTT, so it reflects what was read in the meantime.
      uint64_t lim = connRecv.Update(now, srtt);
      if (advance(WriteMaxData(room(), lim))) {
        maxDataPending = false;
        note({FrameRef::MaxData});
      }
    }
    for (bool bidi : {true, false}) {
      bool& pending = bidi ? maxStreamsBidiPending : maxStreamsUniPending;
      if (!pending) continue;
      uint64_t& advertised = bidi ? ourMaxBidi : ourMaxUni;
      // The total allowed is the streams already closed plus the concurrent limit: 50 closed with
      // a limit of 100 gives 150. The next line keeps the advertised value from going down.
      uint64_t m =
          std::min<uint64_t>((bidi ? peerBidiClosed + ourBidiLimit : peerUniClosed + ourUniLimit), kMaxStreams);
      if (m > advertised) advertised = m;
      if (advance(WriteMaxStreams(room(), bidi, advertised))) {
        pending = false;
        note({FrameRef::MaxStreams, false, 0, bidi ? 1u : 0u, 0});
      }
    }
    if (streamsBlockedBidiPending) {
      if (advance(WriteStreamsBlocked(room(), true, peerMaxBidi))) streamsBlockedBidiPending = false, eliciting = true;
    }
    if (streamsBlockedUniPending) {
      if (advance(WriteStreamsBlocked(room(), false, peerMaxUni))) streamsBlockedUniPending = false, eliciting = true;
    }
    if (dataBlockedPending) {
      if (advance(WriteDataBlocked(room(), connSend.Limit()))) dataBlockedPending = false, eliciting = true;
    }
    for (auto& [id, sp] : streams) {
      StreamState& s = *sp;
      if (s.resetPending) {
        ResetStreamFrame f{uint64_t(id), *s.resetCode, s.resetFinalSize};
        if (!advance(WriteResetStream(room(), f))) break;
        s.resetPending = false;
        note({FrameRef::Reset, false, 0, uint64_t(id), 0});
      }
      if (s.stopPending) {
        StopSendingFrame f{uint64_t(id), *s.stopCode};
        if (!advance(WriteStopSending(room(), f))) break;
        s.stopPending = false;
        note({FrameRef::Stop, false, 0, uint64_t(id), 0});
      }
      if (s.maxStreamDataPending) {
        uint64_t before = s.recvFlow.Window();
        uint64_t lim = s.recvFlow.Update(now, srtt);
        // When a stream's window has grown, the connection window is asked to be at least one and
        // a half times as large, so that one fast stream is not held back by the shared limit.
        if (s.recvFlow.Window() > before) connRecv.EnsureWindow(s.recvFlow.Window() * 3 / 2);
        if (!advance(WriteMaxStreamData(room(), uint64_t(id), lim))) break;
        s.maxStreamDataPending = false;
        note({FrameRef::MaxStreamData, false, 0, uint64_t(id), 0});
      }
      if (s.maxDataBlockedPending) {
        if (!advance(WriteStreamDataBlocked(room(), uint64_t(id), s.sendFlow.Limit()))) break;
        s.maxDataBlockedPending = false;
        eliciting = true;
      }
    }
  }

  template <class Room, class Adv>
  void writeDatagrams(Cursor& w, Room room, Adv advance, bool& eliciting) {
    while (!dgSend.empty()) {
      // Datagrams go whole and in order; the first that does not fit ends the loop, so later small
      // ones do not overtake it.
      const Bytes& d = dgSend.front();
      if (DatagramFrameOverhead(d.size(), true) + d.size() > w.Left()) {
        // Too large for what is left of this packet: leave it for the next one, unless it
        // cannot fit even an empty packet (the path shrank): drop it.
        if (d.size() > maxDatagramPayload()) dgSend.pop_front();
        return;
      }
      if (!advance(WriteDatagram(room(), d, true))) return;
      dgSend.pop_front();
      eliciting = true;
    }
  }

  template <class Room, class Adv>
  void writeStreams(PKind kind, Cursor& w, Room room, Adv advance, bool& eliciting) {
    if (streams.empty()) return;
    bool early = kind == PKind::ZeroRTT;
    // Starts at the remembered stream or the next higher ID, and wraps at the end of the map. Each
    // stream gets at most one turn per packet.
    auto it = streams.lower_bound(rrNext);
    if (it == streams.end()) it = streams.begin();
    size_t count = streams.size();
    for (size_t i = 0; i < count && w.Left() > 16; ++i) {
      StreamState& s = *it->second;
      if (s.canSend && !s.resetCode && (!early || IsClientStream(s.id) == isClient))
        writeStream(s, early, w, room, advance, eliciting);
      if (++it == streams.end()) it = streams.begin();
    }
    // The stream after the last one served. With streams 0, 4 and 8 and a start at 4, a packet
    // filled by stream 4 leaves 8 for next time, so a busy stream cannot shut out the others.
    rrNext = it->first;
  }

  template <class Room, class Adv>
  bool writeStream(StreamState& s, bool early, Cursor& w, Room room, Adv, bool& eliciting) {
    bool wrote = false;
    // One packet may take several pieces of a stream, for example two lost ranges and then new
    // data.
    while (w.Left() > 8) {
      SendBuffer::Chunk c = s.send.Next(w.Left());
      // Only new bytes are held to the credit of the stream and of the connection. Lost bytes were
      // charged when first sent, and holding them back could stall the stream for good.
      if (c.len > 0 && !c.retransmit) {
        uint64_t credit = std::min(s.sendFlow.Credit(), connSend.Credit());
        if (credit == 0) {
          // TakeBlocked decides whether the block still has to be reported. The flag then makes
          // writeControl tell the peer in a later packet.
          if (s.sendFlow.Credit() == 0 && s.sendFlow.TakeBlocked()) s.maxDataBlockedPending = true;
          if (connSend.Credit() == 0 && connSend.TakeBlocked()) dataBlockedPending = true;
          c.len = 0;
        } else {
          c.len = size_t(std::min<uint64_t>(c.len, credit));
        }
      }
      bool finHere = false;
      if (c.len == 0) {
        // Only the FIN left.
        if (!(s.finPending && !s.send.HasLost() && !s.send.HasNew())) break;
        // A FIN goes without data only if everything before it has been sent and nothing waits to
        // be repeated. Its offset is the end of the stream.
        c.offset = s.send.WriteEnd();
        finHere = true;
      }
      size_t hdr = StreamFrameHeaderSize(uint64_t(s.id), c.offset, c.len, true);
      if (hdr >= w.Left()) break;
      size_t len = std::min(c.len, w.Left() - hdr);
      // The shorter length may need fewer bytes in the header. If header and data still do not
      // fit, the data is cut once more.
      hdr = StreamFrameHeaderSize(uint64_t(s.id), c.offset, len, true);
      if (hdr + len > w.Left()) {
        if (w.Left() <= hdr) break;
        len = w.Left() - hdr;
      }
      if (len == 0 && !finHere) break;
      // The flag is set only on the piece that reaches the end of the written data. An earlier
      // piece must not carry it, since it would fix a wrong final size at the peer.
      bool fin = s.finPending && c.offset + len == s.send.WriteEnd() && s.finWritten;
      size_t n = WriteStreamHeader(room(), uint64_t(s.id), c.offset, len, fin, true);
      if (n == 0) break;
      // Data goes straight from the send buffer into the packet, right behind the header, without
      // a copy in between.
      s.send.Copy(c.offset, std::span<uint8_t>(w.Pos() + n, len));
      w.Skip(n + len);
      SendBuffer::Chunk sentChunk{c.offset, len, c.retransmit};
      if (len) {
        if (!c.retransmit) {
          s.sendFlow.Use(len);
          connSend.Use(len);
        }
        s.send.Sent(sentChunk);
        // Wakes a writer that was waiting once 512 KiB or less is unsent, not after each packet,
        // so it can write a larger piece at a time.
        if (s.wantWritable && s.send.WriteEnd() - s.send.SendOffset() <= kStreamUnsentBudget / 2) {
          s.wantWritable = false;
          emit(Event::StreamWritable, s.id);
        }
      }
      if (fin) s.finPending = false;
      if (early) s.sentEarly = true;
      scratch.push_back({FrameRef::Stream, fin, uint32_t(len), uint64_t(s.id), c.offset});
      eliciting = true;
      wrote = true;
      // With only the FIN to send there is nothing further to take from this stream.
      if (finHere) break;
    }
    return wrote;
  }

  // ============================================================================================
  // Timers
  MonoTime nextTimeout() const {
    // The earliest of the deadlines that apply now. State changes move it, so it should be read
    // again after calls that receive, send or read data.
    if (phase == Phase::Terminated) return kNoTimeout;
    if (phase == Phase::Closing || phase == Phase::Draining) return closeDeadline;
    MonoTime t = kNoTimeout;
    auto consider = [&](MonoTime x) {
      // Zero stands for a timer that is not set, so it must not win as the earliest.
      if (x > 0 && x < t) t = x;
    };
    consider(recovery->LossDetectionTimeout());
    // An ACK due while the amplification limit leaves no room waits for the peer's next datagram.
    // So does one in a space whose write keys are not there yet.
    if (amplificationBudget() >= 64) {
      const PKind kinds[kPacketSpaces] = {PKind::Initial, PKind::Handshake, PKind::OneRTT};
      for (int i = 0; i < kPacketSpaces; ++i) {
        const Space& s = spaces[i];
        // An ACK due at once asks for an immediate wake-up by naming the present time.
        if (s.ackQueued && !s.discarded && writeKeysFor(kinds[i])) consider(s.ackNow ? now_ : s.ackDeadline);
      }
    }
    consider(idleDeadline());
    if (!handshakeComplete) consider(handshakeDeadline());
    // Counted from the last traffic in either direction, so a busy connection sends no
    // keep-alives.
    if (cfg.KeepAlivePeriod.count() > 0 && handshakeComplete)
      consider(std::max(lastSent, lastReceived) + cfg.KeepAlivePeriod.count());
    if (pacingWake) consider(pacingWake);
    if (pathDeadline) consider(pathDeadline);
    if (hasReadPrev) consider(readPrevDiscard);
    return t;
  }

  // Before completion the handshake ends when the peer is silent for the handshake idle time, and
  // at the latest after twice that in all.
  MonoTime handshakeDeadline() const {
    Duration d = cfg.HandshakeIdleTimeout.count();
    // With an idle time of 5 s and the last packet received 8 s after the start, the first bound
    // is 13 s and the second 10 s, so the handshake ends at 10 s.
    return std::min(lastReceived + d, created + 2 * d);
  }

  MonoTime idleDeadline() const {
    if (idleTimeout <= 0) return 0;
    // At least three PTOs, so that a short idle timeout on a slow path still leaves time for a
    // lost packet to be repeated.
    Duration d = std::max(idleTimeout, 3 * pto());
    MonoTime base = lastReceived;
    if (elicitingSinceReceive && lastAckElicitingSent > base) base = lastAckElicitingSent;
    return base + d;
  }

  void onTimeout(MonoTime now) {
    // Several deadlines may have passed, and one call handles them all. Each is compared with now,
    // so a call that comes too early does no harm. Whatever becomes due is written by the next
    // Send.
    now_ = now;
    if (phase == Phase::Terminated) return;
    if (phase == Phase::Closing || phase == Phase::Draining) {
      if (now >= closeDeadline) terminate();
      return;
    }
    if (!handshakeComplete && now >= handshakeDeadline()) {
      closed(ErrHandshakeTimeout());
      terminate();
      return;
    }
    MonoTime idle = idleDeadline();
    if (idle && now >= idle) {
      closed(ErrIdleTimeout());
      terminate();
      return;
    }
    // Clearing it is all that is needed: the next Send asks the pacer again.
    if (pacingWake && now >= pacingWake) pacingWake = 0;
    if (hasReadPrev && now >= readPrevDiscard) {
      hasReadPrev = false;
      readPrev = qk::PacketKey();
    }
    if (pathDeadline && now >= pathDeadline) {
      // The new path did not answer: go back to the old one.
      pathDeadline = 0;
      if (pathValidating) {
        pathValidating = false;
        challengePending = false;
        if (prevRemote.IsValid()) remote = prevRemote;
      }
    }
    if (cfg.KeepAlivePeriod.count() > 0 && handshakeComplete &&
        now >= std::max(lastSent, lastReceived) + cfg.KeepAlivePeriod.count())
      pingPending = true;
    MonoTime lt = recovery->LossDetectionTimeout();
    if (lt && now >= lt) {
      // Recovery either declares packets lost, through the callbacks, or asks for probes. The work
      // the callbacks left is done first, so queueProbes sees the lost data as waiting.
      TimeoutAction a = recovery->OnLossDetectionTimeout(now);
      afterRecoveryCallbacks();
      if (a.What == TimeoutAction::Kind::Probe) queueProbes(a.Space, a.Probes);
    }
  }

  // ============================================================================================
  // PMTU discovery: probe sizes between what works and what the peer allows.
  bool wantPMTUProbe() const {
    if (cfg.DisablePathMTUDiscovery || !handshakeConfirmed || pmtuProbeSize || phase != Phase::Open) return false;
    // The search ends once the bounds are within 16 bytes of each other; a closer result would
    // gain little for the probes it costs.
    return pmtuHigh > pmtuLow + 16;
  }

  // The record of a packet just sealed with number pn; the space's next number moves on.
  SentPacket nextSent(Space& s, uint64_t pn, MonoTime now, size_t size, bool eliciting) {
    // The order matters: with the number already moved on, a key rotation below records the
    // following packet as the first of the new phase.
    s.nextPN++;
    // Well before the AEAD confidentiality limit (2^23 packets for AES-GCM, RFC 9001 section
    // 6.6), the keys change on their own.
    if (&s == &spaces[2] && hasAppWrite && ++packetsInPhase > kPacketsPerKeyPhase) maybeUpdateKeys();
    SentPacket p;
    p.Number = PacketNumber(pn);
    p.TimeSent = now;
    p.Handle = nextHandle++;
    p.Size = uint32_t(size);
    p.AckEliciting = eliciting;
    return p;
  }

  // A 1-RTT packet alone in its datagram of exactly `size` bytes: `frames` bytes then padding.
  size_t buildSolo(MonoTime now, uint8_t* out, size_t size, std::span<const uint8_t> frames, bool pmtuProbe,
                   bool pathProbe) {
    // Skips the usual frame writers, so no ACK or stream data is tied to a packet that may be too
    // large for the path or goes to an unproven address.
    Space& s = spaces[2];
    PacketNumber la = recovery->LargestAcked(PacketSpace::AppData);
    uint64_t pn = s.nextPN;
    size_t pnLen = PacketNumberLength(pn, la == kInvalidPacketNumber ? kNoPacketNumber : uint64_t(la));
    ShortHeader sh;
    sh.dcid = dcid;
    sh.pn = pn;
    sh.pnLen = pnLen;
    sh.keyPhase = writePhase;
    size_t pnOffset = 0;
    size_t hdr = WriteShortHeader(std::span<uint8_t>(out, size), sh, pnOffset);
    if (!hdr || hdr + frames.size() + qk::kTagLen > size) return 0;
    // The payload is whatever fills the datagram to exactly the wanted size; the rest behind the
    // frames becomes PADDING.
    size_t payloadLen = size - hdr - qk::kTagLen;
    std::memcpy(out + hdr, frames.data(), frames.size());
    std::memset(out + hdr + frames.size(), 0, payloadLen - frames.size());
    size_t n = ProtectPacket(std::span<uint8_t>(out, size), pnOffset, pnLen, payloadLen, pn, writeCur, appWriteHP);
    if (!n) return 0;
    SentPacket p = nextSent(s, pn, now, n, true);
    // A path probe goes to another address than the congestion controller measures, so it does not
    // count as in flight.
    p.InFlight = !pathProbe;
    p.IsPMTUProbe = pmtuProbe;
    p.IsPathProbe = pathProbe;
    if (pmtuProbe) {
      scratch.clear();
      // The probed size is kept in the record, so an answer can be matched with pmtuProbeSize.
      scratch.push_back(FrameRef{FrameRef::PMTUProbe, false, 0, size, 0});
      addSent(p.Handle, PacketSpace::AppData, scratch, uint32_t(n));
    }
    recovery->OnPacketSent(PacketSpace::AppData, p);
    return n;
  }

  size_t buildPMTUProbe(MonoTime now, uint8_t* out, size_t cap) {
    // A size lost once is tried once more (the loss may not have been the size's fault).
    size_t size = pmtuFails && pmtuLastProbe ? pmtuLastProbe : (pmtuLow + pmtuHigh + 1) / 2;
    size = std::min(size, cap);
    // The caller's buffer may have cut the size to one that is already known to work; probing that
    // would prove nothing.
    if (size <= pmtu) return 0;
    if (!recovery->CanSend()) return 0;
    const uint8_t ping[1] = {uint8_t(kFramePing)};
    size_t n = buildSolo(now, out, size, ping, true, false);
    // Set only when a packet was built; otherwise a probe that never left would block the next
    // ones.
    if (n) pmtuProbeSize = pmtuLastProbe = size;
    return n;
  }

  // A PATH_RESPONSE goes back on the path its challenge came from, in a datagram of 1,200 bytes
  // (RFC 9000, section 8.2.2); one for another address than the current one leaves alone.
  size_t buildForeignResponse(MonoTime now, uint8_t* out, size_t cap, NetAddr& to) {
    for (auto it = responses.begin(); it != responses.end(); ++it) {
      if (it->from == remote || !hasAppWrite || !handshakeComplete) continue;
      uint8_t frame[1 + kPathDataLen];
      size_t fl = WritePathResponse(frame, it->data);
      size_t n = fl ? buildSolo(now, out, std::min(cap, kMinInitialDatagram), {frame, fl}, false, true) : 0;
      to = it->from;
      // Each challenge is answered once, whether or not the packet could be built. Returning right
      // after the erase also means that the invalid iterator is not used again.
      responses.erase(it);
      return n;
    }
    return 0;
  }

  size_t ourMaxDatagramFrame() const {
    return cfg.MaxDatagramFrameSize == 0 ? kMaxDatagramFrame
                                         : size_t(std::min<uint64_t>(cfg.MaxDatagramFrameSize, kMaxDatagramFrame));
  }

  size_t maxDatagramPayload() const {
    // Zero means that datagrams cannot be sent: they are off on our side, the handshake has not
    // brought the peer's limits yet, or the peer takes none.
    if (!cfg.EnableDatagrams || !peerParamsApplied || !peerParams.maxDatagramFrameSize) return 0;
    // A datagram stays within an Ethernet-sized packet even where larger packets carry streams
    // (loopback): what a tunnel sends must also fit the paths its packets take next. Smaller
    // datagrams still share the larger packets.
    size_t room = std::min(pmtu, kMaxProbeDatagram) - (1 + dcid.Size() + 4 + qk::kTagLen);
    size_t overhead = 1 + 2;  // type + length (up to 16383)
    if (room <= overhead) return 0;
    // With a pmtu of 1280, an 8-byte connection ID and a 16-byte tag, the room is 1280 - 29 =
    // 1251, which leaves 1248 bytes for the datagram after type and length. The peer's limit
    // includes that overhead, so it is subtracted there too.
    size_t max = room - overhead;
    uint64_t peerMax = *peerParams.maxDatagramFrameSize;
    if (peerMax <= overhead) return 0;
    return std::min<size_t>(max, size_t(std::min<uint64_t>(peerMax - overhead, 65535)));
  }
};

// ================================================================================================
ConnectionCore::ConnectionCore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete; a unique_ptr needs the full type to delete it.
ConnectionCore::~ConnectionCore() = default;

// The order is fixed: connection IDs first, then Initial keys and transport parameters built from
// them, then TLS, which carries the parameters. On return the first flight is queued, and the
// first Send produces it.
Result<std::unique_ptr<ConnectionCore>> ConnectionCore::NewClient(MonoTime now, ClientOptions o) {
  if (!o.TLS) return Fail(Error::New("quic: no TLS configuration"));
  auto made = Impl::Make(now, true, o.Config, o.Local, o.Remote);
  if (!made) return Fail(made.error());
  auto impl = std::move(*made);
  Impl& c = *impl;
  // The protocol asks for at least 8 unpredictable bytes here. The server replaces this ID with
  // its own in its first packet.
  c.originalDCID = RandomConnectionID(8);
  c.dcid = c.originalDCID;
  c.initialSCIDPeer = c.dcid;
  c.peerCIDs[0].cid = c.dcid;
  ConnectionID scid = RandomConnectionID();
  // Marked as announced, since the peer learns it from the packet header and needs no
  // NEW_CONNECTION_ID.
  c.addOurCID(scid, true);
  if (o.Token) c.token = *o.Token;
  if (auto r = c.setInitialKeys(c.dcid); !r) return Fail(r.error());
  c.maxReceivePayload = o.MaxReceivePayload;
  c.fillOurParams(scid);
  auto tp = EncodeTransportParameters(c.ourParams, Perspective::kClient);
  if (!tp) return Fail(tp.error());
  // A copy, so that the caller's configuration, which may serve other connections, is not changed.
  auto tc = std::make_shared<tls::Config>(*o.TLS);
  tc->QUIC = true;
  tc->MinVersion = tls::kVersionTLS13;
  tc->QUICTransportParameters = *tp;
  tc->EnableEarlyData = o.Early;
  auto hs = std::make_unique<tls::ClientHandshake>(tc, tls::DefaultSpec());
  c.clientHS = hs.get();
  c.hs = std::move(hs);
  if (auto r = c.hs->Start(); !r) return Fail(r.error());
  // Early data may use the limits the server announced in the session being resumed. They are set
  // before runActions, so the streams that the caller opens next start with usable credit.
  if (o.Early && c.clientHS->OfferedSession() && !c.clientHS->OfferedSession()->quicTransportParameters.empty()) {
    auto ep = DecodeTransportParameters(c.clientHS->OfferedSession()->quicTransportParameters, Perspective::kServer);
    if (ep) {
      c.earlyParams = *ep;
      (void)c.applyLimits(*ep);
    }
  }
  if (auto r = c.runActions(); !r) return Fail(r.error());
  return std::unique_ptr<ConnectionCore>(new ConnectionCore(std::move(impl)));
}

Result<std::unique_ptr<ConnectionCore>> ConnectionCore::NewServer(MonoTime now, ServerOptions o,
                                                                  std::optional<qk::InitialKeys> initialKeys) {
  if (!o.TLS) return Fail(Error::New("quic: no TLS configuration"));
  auto made = Impl::Make(now, false, o.Config, o.Local, o.Remote);
  if (!made) return Fail(made.error());
  auto impl = std::move(*made);
  Impl& c = *impl;
  c.addressValidated = o.AddressValidated;
  c.makeToken = std::move(o.MakeToken);
  c.originalDCID = o.OriginalDestinationCID;
  c.retrySCID = o.RetrySourceCID;
  c.dcid = o.ClientSourceCID;
  c.initialSCIDPeer = o.ClientSourceCID;
  c.peerCIDs[0].cid = c.dcid;
  ConnectionID scid = RandomConnectionID();
  c.addOurCID(scid, true);
  // After a Retry the client derives its keys from the ID that the Retry gave it, so the server
  // has to start from the same one.
  if (auto r =
          c.setInitialKeys(o.RetrySourceCID ? *o.RetrySourceCID : o.OriginalDestinationCID, std::move(initialKeys));
      !r)
    return Fail(r.error());
  c.maxReceivePayload = o.MaxReceivePayload;
  c.fillOurParams(scid);
  c.ourParams.originalDestinationConnectionID = o.OriginalDestinationCID;
  c.ourParams.retrySourceConnectionID = o.RetrySourceCID;
  // Only a server may announce a token this way. It belongs to the ID just added, which has
  // sequence 0.
  c.ourParams.statelessResetToken = c.ourCIDs.begin()->second.token;
  auto tp = EncodeTransportParameters(c.ourParams, Perspective::kServer);
  if (!tp) return Fail(tp.error());
  auto sc = std::make_shared<tls::ServerConfig>(*o.TLS);
  sc->QUIC = true;
  sc->QUICTransportParameters = *tp;
  sc->Allow0RTT = o.TLS->Allow0RTT && c.cfg.Allow0RTT;
  // 0-RTT needs the same limits the ticket's connection announced.
  {
    // Values that differ on every connection are removed, so that a ticket issued by an earlier
    // connection can match when the limits are the same.
    TransportParameters ctx = c.ourParams;
    ctx.originalDestinationConnectionID.reset();
    ctx.retrySourceConnectionID.reset();
    ctx.statelessResetToken.reset();
    ctx.initialSourceConnectionID.reset();
    auto enc = EncodeTransportParameters(ctx, Perspective::kClient);
    if (enc) sc->QUICTicketContext = *enc;
  }
  c.hs = std::make_unique<tls::ServerHandshake>(sc);
  // No actions to run yet: a server has nothing to say until the ClientHello arrives.
  if (auto r = c.hs->Start(); !r) return Fail(r.error());
  return std::unique_ptr<ConnectionCore>(new ConnectionCore(std::move(impl)));
}

void ConnectionCore::Receive(MonoTime now, const NetAddr& from, std::span<const std::byte> datagram) {
  impl_->receive(now, from, u8(datagram));
}
void ConnectionCore::ReceiveInPlace(MonoTime now, const NetAddr& from, std::span<std::byte> datagram) {
  impl_->receiveInPlace(now, from, u8(datagram));
}

// Writes datagrams back to back: all have segmentSize bytes except that the last may be shorter,
// so the caller can cut the buffer at fixed steps. A count of 0 means nothing can go now;
// NextTimeout says when to try again.
SendResult ConnectionCore::Send(MonoTime now, std::span<std::byte> out, size_t maxDatagrams) {
  Impl& c = *impl_;
  c.now_ = now;
  SendResult r;
  r.to = c.remote;
  if (c.phase == Impl::Phase::Terminated || c.phase == Impl::Phase::Draining) return r;
  std::span<uint8_t> buf = u8(out);
  // An answer for another address goes alone, since a result has only one destination. The caller
  // gets the rest with further calls.
  if (c.phase == Impl::Phase::Open && !c.responses.empty()) {
    NetAddr to;
    size_t n = c.buildForeignResponse(now, buf.data(), buf.size(), to);
    if (n) {
      r.count = 1;
      r.bytes = r.segmentSize = n;
      r.to = to;
      return r;
    }
  }
  size_t seg = 0;
  while (r.count < maxDatagrams) {
    // The first datagram sets the size for the batch. Later ones are capped to it, and a shorter
    // one ends the batch.
    size_t cap = seg ? seg : c.pmtu;
    if (buf.size() - r.bytes < cap) {
      // A batch stops when a full segment no longer fits; only the first datagram may use a
      // smaller buffer.
      if (seg) break;
      cap = buf.size() - r.bytes;
    }
    uint8_t* at = buf.data() + r.bytes;
    // A path-MTU probe goes when there is nothing else to send, or first (alone) once a sender
    // that never runs short of data has passed over it a few times.
    bool probeDue = r.count == 0 && c.wantPMTUProbe() && c.amplificationBudget() == SIZE_MAX;
    // The probe is larger than the other datagrams, so it can only go as the single datagram of a
    // call.
    auto probe = [&] {
      size_t pn = c.buildPMTUProbe(now, at, std::min(buf.size(), c.pmtuHigh));
      if (pn) {
        c.pmtuPassedOver = 0;
        r.count = 1;
        r.bytes = r.segmentSize = pn;
      }
      return pn > 0;
    };
    // After eight calls that had data to send while a probe was due, the probe goes first.
    // buildPMTUProbe can still decline, and then normal data is sent.
    if (probeDue && c.pmtuPassedOver >= 8 && probe()) break;
    size_t n = c.buildDatagram(now, at, cap);
    if (n == 0 && probeDue && probe()) break;
    if (n && probeDue) c.pmtuPassedOver++;
    if (n == 0) break;
    r.count++;
    r.bytes += n;
    if (!seg) seg = n;
    r.segmentSize = seg;
    if (n < seg) break;
    // One CONNECTION_CLOSE datagram per call is enough; closePending would otherwise fill the
    // whole batch with copies.
    if (c.phase == Impl::Phase::Closing) break;
  }
  // Cleared here until the next datagram from the peer sets it again.
  if (c.phase == Impl::Phase::Closing && r.count) c.closePending = false;
  return r;
}

size_t ConnectionCore::MaxDatagramSize() const { return std::max(impl_->pmtu, kMaxProbeDatagram); }
void ConnectionCore::SetPathPayloadLimit(size_t limit) {
  auto& c = *impl_;
  if (c.cfg.DisablePathMTUDiscovery || limit == 0) return;
  size_t high = std::min(limit, kMaxPathDatagram);
  if (c.peerParamsApplied)
    high = std::min<size_t>(high, size_t(std::min<uint64_t>(c.peerParams.maxUDPPayloadSize, 65527)));
  // The size in use stays even if the new limit is lower, but pmtuCeiling takes the limit as given
  // and applies when the path changes.
  c.pmtuHigh = std::max(high, c.pmtu);
  c.pmtuCeiling = high;
}
MonoTime ConnectionCore::NextTimeout() const { return impl_->nextTimeout(); }
void ConnectionCore::OnTimeout(MonoTime now) { impl_->onTimeout(now); }
std::vector<Event> ConnectionCore::TakeEvents() { return std::move(impl_->events); }
void ConnectionCore::TakeEvents(std::vector<Event>& into) {
  into.clear();
  // Swaps the buffers, so a caller that passes the same vector each time lets both keep their
  // memory.
  into.swap(impl_->events);
}
bool ConnectionCore::HasEvents() const { return !impl_->events.empty(); }
bool ConnectionCore::IsClient() const { return impl_->isClient; }
bool ConnectionCore::HandshakeComplete() const { return impl_->handshakeComplete; }
MonoTime ConnectionCore::LastReceived() const { return impl_->lastReceived; }
bool ConnectionCore::HandshakeConfirmed() const { return impl_->handshakeConfirmed; }
// True as soon as closing starts. The connection still needs Send and OnTimeout until
// IsTerminated.
bool ConnectionCore::IsClosed() const { return impl_->phase != Impl::Phase::Open; }
bool ConnectionCore::IsTerminated() const { return impl_->phase == Impl::Phase::Terminated; }
std::optional<Error> ConnectionCore::CloseError() const { return impl_->closeError; }

ConnectionState ConnectionCore::State() const {
  ConnectionState s;
  s.TLS = impl_->hs->Result_();
  s.Used0RTT = impl_->used0RTT;
  s.SupportsDatagrams = impl_->maxDatagramPayload() > 0;
  return s;
}
NetAddr ConnectionCore::RemoteAddr() const { return impl_->remote; }
NetAddr ConnectionCore::LocalAddr() const { return impl_->local; }
ConnectionID ConnectionCore::SourceConnectionID() const { return impl_->ourSCID(); }

Result<Bytes> ConnectionCore::ExportKeyingMaterial(std::string_view label, std::span<const uint8_t> context,
                                                   size_t length) const {
  return impl_->hs->ExportKeyingMaterial(label, context, length);
}

void ConnectionCore::SetCongestionControl(CongestionControlPtr controller) {
  if (controller) impl_->recovery->SetCongestionControl(std::move(controller));
}

std::string ConnectionCore::DebugString() const {
  const Impl& c = *impl_;
  std::string s = fmt::format(
      "{} phase={} hs={}/{} lost={} inflight={} cwnd={} connSend={}/{} connRecv={}/{}/{} streams={}",
      c.isClient ? "client" : "server", int(c.phase), c.handshakeComplete, c.handshakeConfirmed, c.lostPackets,
      c.recovery->BytesInFlight(), c.recovery->Controller().GetCongestionWindow(), c.connSend.Used(),
      c.connSend.Limit(), c.connRecv.Consumed(), c.connRecv.Highest(), c.connRecv.Limit(), c.streams.size());
  s += fmt::format(" srtt={} latest={} pmtu={} dgSend={} dgRecv={}", c.recovery->RTT().SmoothedRTT(),
                   c.recovery->RTT().LatestRTT(), c.pmtu, c.dgSend.size(), c.dgRecv.size());
  s += fmt::format(" next={} loss={} idle={} hsdl={} pacing={} path={}", c.nextTimeout(),
                   c.recovery->LossDetectionTimeout(), c.idleDeadline(), c.handshakeDeadline(), c.pacingWake,
                   c.pathDeadline);
  for (int i = 0; i < kPacketSpaces; ++i)
    s += fmt::format(" sp{}: q={} now={} dl={} disc={} probes={}", i, c.spaces[i].ackQueued, c.spaces[i].ackNow,
                     c.spaces[i].ackDeadline, c.spaces[i].discarded, c.spaces[i].probes);
  for (auto& [id, st] : c.streams) {
    s += fmt::format(" [{}: send {}/{}/{} lim {} fin {}{}{} recv {}/{} lim {} final {}]", id, st->send.SendOffset(),
                     st->send.WriteEnd(), st->send.Buffered(), st->sendFlow.Limit(), st->finWritten, st->finPending,
                     st->finAcked, st->recv.ReadOffset(), st->recvFlow.Highest(), st->recvFlow.Limit(),
                     st->finalSize ? int64_t(*st->finalSize) : -1);
  }
  return s;
}

bool ConnectionCore::InitiateKeyUpdate() { return impl_->maybeUpdateKeys(); }

void ConnectionCore::Close(MonoTime now, uint64_t code, std::string_view reason, bool application) {
  Impl& c = *impl_;
  if (c.phase != Impl::Phase::Open) return;
  // Time must not run backwards for the timers, so an older value from the caller is replaced by
  // the latest one seen.
  c.now_ = std::max(c.now_, now);
  // Keeps the reason short enough to fit in a packet with the rest of the frame.
  std::string r(reason.substr(0, 512));
  Error err = application ? Error::WithDetail(fmt::format("Application error 0x{:x} (local): {}", code, r),
                                              ApplicationError{code, r, false})
                          : Error::WithDetail(fmt::format("quic: transport error 0x{:x} (local): {}", code, r),
                                              TransportError{code, 0, r, false});
  c.closeLocal(c.now_, code, 0, r, application, err);
}

// ---- Streams ----
namespace {
Error closedError(const std::optional<Error>& e) { return e ? *e : Error::New("quic: connection closed"); }
}  // namespace

Result<StreamID> ConnectionCore::OpenStream(bool bidi) {
  Impl& c = *impl_;
  if (c.phase != Impl::Phase::Open) return Fail(closedError(c.closeError));
  uint64_t& opened = bidi ? c.localBidiOpened : c.localUniOpened;
  uint64_t limit = bidi ? c.peerMaxBidi : c.peerMaxUni;
  // Reports the block to the peer once per limit; retries at the same limit fail without another
  // frame. StreamsAvailable tells the caller when to try again.
  if (opened >= limit) {
    // STREAMS_BLOCKED once per limit.
    uint64_t& blockedAt = bidi ? c.streamsBlockedBidiAt : c.streamsBlockedUniAt;
    if (blockedAt != limit) {
      blockedAt = limit;
      (bidi ? c.streamsBlockedBidiPending : c.streamsBlockedUniPending) = true;
    }
    return Fail(ErrTooManyOpenStreams());
  }
  // The second argument names the opener: a client's third bidirectional stream, index 2, gets ID
  // 8. Nothing is sent yet; the peer learns of the stream from its first frame.
  StreamID id = StreamIDOf(opened, c.isClient, bidi);
  opened++;
  c.makeStream(id);
  return id;
}

bool ConnectionCore::CanOpenStream(bool bidi) const {
  const Impl& c = *impl_;
  if (c.phase != Impl::Phase::Open) return false;
  return bidi ? c.localBidiOpened < c.peerMaxBidi : c.localUniOpened < c.peerMaxUni;
}

// May accept less than offered, even nothing, and returns the number of bytes taken. The caller
// keeps the rest and waits for StreamWritable. Bytes are only buffered here; Send puts them into
// packets.
Result<size_t> ConnectionCore::StreamWrite(StreamID id, std::span<const std::byte> data, bool fin) {
  Impl& c = *impl_;
  if (c.phase != Impl::Phase::Open) return Fail(closedError(c.closeError));
  auto it = c.streams.find(id);
  if (it == c.streams.end() || !it->second->canSend) return Fail(notOpen(id));
  StreamState& s = *it->second;
  if (s.stopReceived)
    return Fail(
        Error::WithDetail(fmt::format("quic: stream {} stopped by the peer with code 0x{:x}", id, *s.stopReceived),
                          StreamError{id, *s.stopReceived, true}));
  if (s.resetCode)
    return Fail(Error::WithDetail(fmt::format("quic: stream {} was reset with code 0x{:x}", id, *s.resetCode),
                                  StreamError{id, *s.resetCode, false}));
  if (s.finWritten) return Fail(Error::New(fmt::format("quic: write on stream {} after its end", id)));
  size_t n = size_t(std::min<uint64_t>(streamRoom(s), data.size()));
  if (n) s.send.Append(u8(data).first(n));
  if (n < data.size()) s.wantWritable = true;
  // The end is noted only when all of the data was taken. After a partial write the caller must
  // pass fin again with the remainder.
  if (fin && n == data.size()) {
    s.finWritten = true;
    s.finPending = true;
  }
  return n;
}

size_t ConnectionCore::StreamWritable(StreamID id) const {
  const Impl& c = *impl_;
  if (c.phase != Impl::Phase::Open) return 0;
  auto it = c.streams.find(id);
  if (it == c.streams.end()) return 0;
  const StreamState& s = *it->second;
  if (!s.canSend || s.stopReceived || s.resetCode || s.finWritten) return 0;
  return size_t(streamRoom(s));
}

Result<void> ConnectionCore::StreamCloseWrite(StreamID id) {
  // An empty write always counts as fully taken, so the FIN is accepted even when the stream's
  // budget is used up.
  auto r = StreamWrite(id, {}, true);
  if (!r) return Fail(r.error());
  return {};
}

void ConnectionCore::StreamReset(StreamID id, uint64_t code) {
  Impl& c = *impl_;
  auto it = c.streams.find(id);
  if (it == c.streams.end()) return;
  StreamState& s = *it->second;
  // Once the peer has acknowledged our FIN it has everything, and a reset would have no effect.
  if (!s.canSend || s.resetCode || s.finAcked) return;
  c.resetStream(s, code);
}

void ConnectionCore::StreamStopSending(StreamID id, uint64_t code) {
  Impl& c = *impl_;
  auto it = c.streams.find(id);
  if (it == c.streams.end()) return;
  StreamState& s = *it->second;
  if (!s.canReceive || s.stopCode || s.finRead || s.resetReceived) {
    // Counts as the reader having learned of the reset, as StreamRead does, so the stream can be
    // released.
    if (s.resetReceived) s.resetSeen = true;
    c.releaseIfDone(c.now_, s);
    return;
  }
  s.stopCode = code;
  // With the final size known the peer has finished sending, and the request would be pointless.
  if (!s.finalSize) s.stopPending = true;
  // What is buffered will not be read: give the connection window back.
  c.discardUnread(s);
  // Must come last, because s may be gone afterwards.
  c.releaseIfDone(c.now_, s);
}

Result<ReadResult> ConnectionCore::StreamRead(StreamID id, std::span<std::byte> out) {
  Impl& c = *impl_;
  auto it = c.streams.find(id);
  // The phase matters only when the stream is missing, so data that arrived before a close can
  // still be read.
  if (it == c.streams.end() || !it->second->canReceive) {
    if (c.phase != Impl::Phase::Open) return Fail(closedError(c.closeError));
    return Fail(notOpen(id));
  }
  StreamState& s = *it->second;
  if (s.resetReceived) {
    // Copied out before releaseIfDone, which may destroy the stream holding it.
    uint64_t code = *s.resetReceived;
    s.resetSeen = true;
    Error e = Error::WithDetail(fmt::format("quic: stream {} reset by the peer with code 0x{:x}", id, code),
                                StreamError{id, code, true});
    c.releaseIfDone(c.now_, s);
    return Fail(e);
  }
  if (s.stopCode)
    return Fail(Error::WithDetail(fmt::format("quic: reading stream {} was stopped with code 0x{:x}", id, *s.stopCode),
                                  StreamError{id, *s.stopCode, false}));
  ReadResult r;
  r.n = s.recv.Read(u8(out));
  if (r.n) {
    // Reading is what frees window space, on the stream and on the connection alike. The new
    // limits go out later, once ShouldUpdate finds enough has been freed.
    s.recvFlow.Consume(r.n);
    c.connRecv.Consume(r.n);
    // A stream whose end is known needs no more credit.
    if (!s.finalSize && s.recvFlow.ShouldUpdate()) s.maxStreamDataPending = true;
    if (c.connRecv.ShouldUpdate()) c.maxDataPending = true;
  }
  if (s.finalSize && s.recv.ReadOffset() == *s.finalSize) {
    r.fin = true;
    // The end is reported together with the last bytes. The stream may be released on the next
    // line, after which a further read finds it gone.
    s.finRead = true;
    c.releaseIfDone(c.now_, s);
  } else if (r.n == 0 && c.phase != Impl::Phase::Open) {
    return Fail(closedError(c.closeError));
  }
  return r;
}

// Leaves the read position and both windows as they are, so the same bytes come again, and a reset
// stays unacknowledged until StreamRead or StreamStopSending.
Result<ReadResult> ConnectionCore::StreamPeek(StreamID id, std::span<std::byte> out) const {
  const Impl& c = *impl_;
  auto it = c.streams.find(id);
  if (it == c.streams.end() || !it->second->canReceive) {
    if (c.phase != Impl::Phase::Open) return Fail(closedError(c.closeError));
    return Fail(notOpen(id));
  }
  const StreamState& s = *it->second;
  if (s.resetReceived)
    return Fail(
        Error::WithDetail(fmt::format("quic: stream {} reset by the peer with code 0x{:x}", id, *s.resetReceived),
                          StreamError{id, *s.resetReceived, true}));
  ReadResult r;
  r.n = s.recv.Peek(u8(out));
  // True only if the buffer given was large enough to reach the end of the stream.
  r.fin = s.finalSize && s.recv.ReadOffset() + r.n == *s.finalSize;
  return r;
}

size_t ConnectionCore::StreamReadable(StreamID id) const {
  auto it = impl_->streams.find(id);
  if (it == impl_->streams.end()) return 0;
  return it->second->recv.Readable();
}

bool ConnectionCore::StreamExists(StreamID id) const { return impl_->streams.count(id) > 0; }

// ---- Datagrams ----
Result<void> ConnectionCore::SendDatagram(std::span<const std::byte> payload) {
  Impl& c = *impl_;
  if (c.phase != Impl::Phase::Open) return Fail(closedError(c.closeError));
  if (!c.cfg.EnableDatagrams || (c.peerParamsApplied && !c.peerParams.maxDatagramFrameSize))
    return Fail(Error::New("quic: datagrams are not enabled on this connection"));
  // The size limit depends on the peer's parameters, so nothing can be accepted before they are
  // known.
  if (!c.peerParamsApplied) return Fail(Error::New("quic: datagrams before the handshake"));
  size_t max = c.maxDatagramPayload();
  if (payload.size() > max)
    return Fail(Error::WithDetail(fmt::format("quic: datagram too large ({} bytes, at most {})", payload.size(), max),
                                  DatagramTooLargeError{int64_t(max)}));
  // A full queue gives up its oldest datagram instead of failing the call. Senders that would
  // rather wait check DatagramQueueFull or DatagramQueueRoom first.
  if (c.dgSend.size() >= kMaxDatagramSendQueue) c.dgSend.pop_front();
  auto b = u8(payload);
  c.dgSend.emplace_back(b.begin(), b.end());
  return {};
}

bool ConnectionCore::DatagramQueueFull() const { return impl_->dgSend.size() >= kMaxDatagramSendQueue; }
size_t ConnectionCore::DatagramQueueRoom() const {
  return impl_->dgSend.size() >= kMaxDatagramSendQueue ? 0 : kMaxDatagramSendQueue - impl_->dgSend.size();
}

std::optional<Bytes> ConnectionCore::ReceiveDatagram() {
  Impl& c = *impl_;
  if (c.dgRecv.empty()) return std::nullopt;
  Bytes b = std::move(c.dgRecv.front());
  c.dgRecv.pop_front();
  return b;
}

// Can change while the connection runs, since it follows the path MTU and the length of the peer's
// connection ID. Zero means that no datagrams can be sent.
int64_t ConnectionCore::MaxDatagramPayload() const { return int64_t(impl_->maxDatagramPayload()); }

}  // namespace vantorel::quic
