// qnv-fuzz-seeds: writes the seed corpus of every fuzz target, built with the
// library's own encoders (command replies with its length prefix, stream
// frames with its frame header, recordings written by its recording code), so
// the fuzzers start from inputs that reach deep into each parser.
//
//   qnv-fuzz-seeds [--clip FILE.h264] OUTDIR
//
// writes OUTDIR/<target>/seed-NN for each target. The clip (default: the
// repository's sample clip) supplies real H.264 NAL units.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzInput.h"
#include "protocol/CommandMessage.h"
#include "protocol/Commands.h"
#include "protocol/FrameHeader.h"
#include "qnvrecording/H264Nal.h"
#include "record/CSaveList.h"
#include "record/CStreamQueue.h"

namespace qnv::fuzz {

using namespace protocol;
namespace {

using Bytes = std::vector<uint8_t>;

// Writes numbered seed files into one target's folder, which it creates.
// One thread.
class CSeedWriter {
 public:
  CSeedWriter(std::string dir, const char* target) : m_dir(std::move(dir) + "/" + target) {
    ::mkdir(m_dir.c_str(), 0755);
  }
  CSeedWriter(const CSeedWriter&) = delete;
  CSeedWriter& operator=(const CSeedWriter&) = delete;
  void Add(const Bytes& seed) {
    char name[32];
    std::snprintf(name, sizeof name, "/seed-%02d", m_count++);
    FILE* f = std::fopen((m_dir + name).c_str(), "wb");
    if (f == nullptr ||
        (!seed.empty() && std::fwrite(seed.data(), 1, seed.size(), f) != seed.size()))
      Fail("cannot write a seed");
    std::fclose(f);
  }
  int Count() const { return m_count; }

 private:
  std::string m_dir;
  int m_count = 0;
};

void Append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

// ---- command replies -------------------------------------------------------------------

Bytes Reply(uint16_t cls, uint16_t code, uint32_t result, uint32_t session, size_t payload) {
  Bytes m(kReplyHeaderSize + payload, 0);
  EncodeLengthPrefix(m.data(), uint32_t(m.size()));
  std::memcpy(m.data() + kReqHeaderWordOffset, kHeaderWordTransaction, 4);
  std::memcpy(m.data() + kReqMagicOffset, kCommandMagic, 4);
  m[kRepClassOffset] = uint8_t(cls);
  m[kRepClassOffset + 2] = uint8_t(code);
  platform::StoreLe32(m.data() + kRepResultOffset, result);
  platform::StoreLe32(m.data() + kRepSessionOffset, session);
  for (size_t i = 0; i < payload; ++i) m[kReplyHeaderSize + i] = uint8_t(i * 7 + 1);
  return m;
}

// One record of the command-reply harness.
void Op(Bytes& out, uint8_t op, uint8_t flags, uint8_t chunk, const Bytes& device) {
  out.push_back(op);
  out.push_back(flags);
  out.push_back(chunk);
  PutU16(out, uint16_t(device.size()));
  Append(out, device);
}

void CommandReplySeeds(CSeedWriter& w) {
  enum { kLogin, kTransact, kGet, kSet, kReceive };
  const uint8_t cap4096 = 12 << 2, cap100 = 8 << 2, cap16 = 4 << 2;
  Bytes s;
  Op(s, kLogin, 0, 0, Reply(1, 1, 0, 7, 0));
  Op(s, kTransact, cap100, 0, Reply(5, 1, 0, 7, 16));
  Op(s, kGet, cap100, 0, Reply(2, 4, 0, 7, 128));
  Op(s, kSet, cap16, 0, Reply(4, 2, 0, 7, 0));
  w.Add(s);
  s.clear();  // split into pieces of 1 and 3 bytes
  Op(s, kLogin, 0, 1, Reply(1, 1, 0, 9, 0));
  Op(s, kGet, cap4096, 3, Reply(2, 20, 0, 9, 600));
  w.Add(s);
  s.clear();  // two replies in one read: the second is surplus
  Bytes two = Reply(1, 1, 0, 3, 0);
  Append(two, Reply(2, 1, 0, 3, 4));
  Op(s, kLogin, 0, 0, two);
  Op(s, kTransact, cap16, 0, Reply(5, 1, 0, 3, 0));
  w.Add(s);
  s.clear();  // bad prefix, short reply, device result, wrong session
  Bytes bad = Reply(5, 1, 0, 0, 8);
  bad[3] ^= 0xFF;
  Op(s, kTransact, cap16, 0, bad);
  Bytes shortReply = Reply(5, 1, 0, 0, 0);
  shortReply.resize(12);
  EncodeLengthPrefix(shortReply.data(), 12);
  Op(s, kTransact, cap16, 0, shortReply);
  Op(s, kGet, cap100, 0, Reply(2, 4, 0x99, 0, 0));
  Op(s, kTransact, cap16, 0, Reply(5, 1, 0, 1234, 0));
  w.Add(s);
  s.clear();  // a reply longer than the area, a cut-off reply, then a failed send
  Op(s, kReceive, cap100, 0, Reply(2, 4, 0, 0, 200));
  Bytes cut = Reply(2, 4, 0, 0, 50);
  cut.resize(30);
  Op(s, kGet, cap100 | 2, 7, cut);
  Op(s, kSet, 1, 0, Reply(4, 2, 0, 0, 0));
  w.Add(s);
}

// ---- stream frames ---------------------------------------------------------------------

Bytes Frame(uint32_t counter, const Bytes& payload, const Bytes* extension = nullptr) {
  SFrameIndex h{};
  platform::StoreLe32(h.bytes, counter);
  std::memcpy(h.bytes + kFrameMagicOffset, kFrameMagic, 4);
  platform::StoreLe32(h.bytes + 8, 1);
  platform::StoreLe32(h.bytes + kFramePayloadLengthOffset, uint32_t(payload.size()));
  Bytes f(h.bytes, h.bytes + kFrameHeaderSize);
  if (extension != nullptr) {
    f[kFrameExtFlagOffset] = 1;
    uint8_t n[4];
    platform::StoreLe32(n, uint32_t(extension->size()));
    f.insert(f.end(), n, n + 4);
    Append(f, *extension);
  }
  Append(f, payload);
  return f;
}

// NAL units of the clip, each with a 4-byte start code.
std::vector<Bytes> ClipNals(const std::string& path, size_t count) {
  std::vector<Bytes> out;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return out;
  Bytes clip(64 * 1024);
  clip.resize(std::fread(clip.data(), 1, clip.size(), f));
  std::fclose(f);
  for (const qnvrec::SNalRef& nal : qnvrec::SplitAnnexB(clip.data(), clip.size())) {
    if (out.size() == count) break;
    Bytes n = {0, 0, 0, 1};
    n.insert(n.end(), nal.data, nal.data + nal.size);
    out.push_back(n);
  }
  return out;
}

// Payloads whose slice header says I (type 7), P (type 5) and B (type 6).
const Bytes kISlice = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x21};
const Bytes kPSlice = {0, 0, 0, 1, 0x41, 0x9A, 0x02, 0x10};
const Bytes kBSlice = {0, 0, 0, 1, 0x01, 0x9C, 0x40, 0x00};

void StreamHeader(Bytes& s, std::initializer_list<uint16_t> chunks, uint8_t stop) {
  s.push_back(uint8_t(chunks.size()));
  for (uint16_t c : chunks) PutU16(s, c);
  s.push_back(stop);
}

void FrameAssemblerSeeds(CSeedWriter& w, const std::vector<Bytes>& nals) {
  Bytes s;
  StreamHeader(s, {0}, 255);
  for (size_t i = 0; i < nals.size(); ++i) Append(s, Frame(uint32_t(i), nals[i]));
  w.Add(s);
  s.clear();  // tiny and uneven chunks, an extension block, an empty payload
  StreamHeader(s, {1, 7, 40, 3, 300}, 255);
  Bytes ext = {1, 2, 3, 4, 5, 6, 7, 8};
  Append(s, Frame(0, kISlice, &ext));
  Append(s, Frame(1, {}));
  Append(s, Frame(2, kPSlice));
  Bytes none;
  Append(s, Frame(3, kBSlice, &none));
  w.Add(s);
  s.clear();  // garbage between frames, and a header whose payload is far too long
  StreamHeader(s, {64, 17}, 1);
  Append(s, Frame(0, kISlice));
  Append(s, Bytes(23, 0xEE));
  Append(s, Frame(1, kPSlice));
  Bytes huge = Frame(2, kPSlice);
  platform::StoreLe32(huge.data() + kFramePayloadLengthOffset, 20u << 20);
  Append(s, huge);
  Append(s, Frame(3, kPSlice));
  w.Add(s);
  s.clear();  // command messages (a reply to the attach message first) and false headers
  StreamHeader(s, {13, 4096}, 255);
  Append(s, Reply(kClassLive, 5, 0, 7, 0));
  Append(s, Frame(1, kISlice));  // a counter of 1: bytes 0..3 as a transaction's header word
  Bytes bogus = Frame(2, {});
  platform::StoreLe32(bogus.data() + kFramePayloadLengthOffset, 0xFFFFFFFFu);
  Append(s, bogus);
  Append(s, Frame(3, kPSlice));
  Append(s, Reply(kClassSystem, 1, 0, 7, 300));
  Bytes bogusExt = Frame(4, {}, &none);
  platform::StoreLe32(bogusExt.data() + kFrameHeaderSize, 0xFFFFFFF0u);
  Append(s, bogusExt);
  Append(s, Bytes{0x13, 0x37});
  Append(s, Reply(kClassLive, 5, 0, 7, 4));
  Append(s, Frame(5, kPSlice));
  w.Add(s);
  // Scripted streams (bit 7 of the first byte): records the harness builds
  // the stream from, checking every frame arrives.
  s = {0x80 | 2};
  PutU16(s, 50);
  PutU16(s, 3);
  s.push_back(255);
  auto header = [&](uint32_t counter, uint8_t extFlag) {
    Bytes h(kFrameHeaderSize, 0);
    platform::StoreLe32(h.data(), counter);
    h[kFrameExtFlagOffset] = extFlag;
    Append(s, h);
  };
  s.push_back(1);  // a command message: header word, length (even: short), start
  Append(s, {1, 0, 0, 0});
  PutU16(s, 4);
  Append(s, Bytes(64, 0));
  s.push_back(0);  // a frame with counter 1 and its slice
  header(1, 0);
  PutU16(s, uint16_t(kISlice.size()));
  PutU16(s, 0);
  Append(s, kISlice);
  s.push_back(2);  // a false header through the payload length, then through the extension
  header(2, 0);
  PutU32(s, 0xFFFFFFFFu);
  s.push_back(0);
  s.push_back(2);
  header(3, 1);
  PutU32(s, 0x7FFFFFFFu);
  s.push_back(1);
  s.push_back(0);  // a frame with an extension block
  header(4, 1);
  PutU16(s, uint16_t(kPSlice.size()));
  PutU16(s, 6);
  Append(s, Bytes(6, 0xAB));
  Append(s, kPSlice);
  s.push_back(1);  // a long command message (odd length field), then a frame
  Append(s, {0, 1, 0, 1});
  PutU16(s, 40001);
  Append(s, Bytes(64, 0x51));
  s.push_back(0);
  header(5, 0);
  PutU16(s, uint16_t(kPSlice.size()));
  PutU16(s, 0);
  Append(s, kPSlice);
  w.Add(s);
}

void SliceProbeSeeds(CSeedWriter& w, const std::vector<Bytes>& nals) {
  for (const Bytes* p : {&kISlice, &kPSlice, &kBSlice}) {
    Bytes s = {0};
    Append(s, *p);
    w.Add(s);
  }
  w.Add({3, 0, 0, 0, 1, 0x00, 0, 0, 0, 0});  // an all-zero NAL unit
  for (const Bytes& n : nals) {
    Bytes s = {0};
    s.insert(s.end(), n.begin(), n.begin() + std::min<size_t>(n.size(), 64));
    w.Add(s);
  }
}

// ---- pre-record queue ------------------------------------------------------------------

void StreamQueueSeeds(CSeedWriter& w) {
  Bytes s;
  PutU16(s, 1000);
  for (int i = 0; i < 12; ++i) {
    s.push_back(0);  // append
    PutU16(s, uint16_t(100 + 37 * i));
    s.push_back(uint8_t(i));
    s.push_back(uint8_t(0x40 + i));
    s.push_back(i % 4 == 3 ? 0 : 1);  // every fourth continues the last frame
    if (i % 5 == 4) {
      s.push_back(3);  // read out
      PutU16(s, uint16_t(500 + 100 * i));
    }
  }
  s.push_back(2);  // too late to change the capacity
  PutU16(s, 10);
  w.Add(s);
  s.clear();  // the frame limit: thousands of empty frames
  PutU16(s, 64);
  s.push_back(1);
  PutU16(s, 4500);
  s.push_back(0);
  PutU16(s, 64);
  s.push_back(9);
  s.push_back(9);
  s.push_back(1);
  s.push_back(3);
  PutU16(s, 64);
  w.Add(s);
  s.clear();  // a body longer than the capacity, then capacity 0
  PutU16(s, 0);
  s.push_back(0);
  PutU16(s, 1);
  s.push_back(1);
  s.push_back(1);
  s.push_back(1);
  s.push_back(1);
  PutU16(s, 0);
  w.Add(s);
}

// ---- paths -----------------------------------------------------------------------------

void SavePathSeeds(CSeedWriter& w) {
  for (const char* p : {"/v/cam1.dat", "cam1", "rec/2024.05.01/cam.1.h264", ".hidden", "a//b/",
                        "dir.with.dots/file", "x\x01/y/z.dat", "./a/./b/c.idx",
                        "deep/a/b/c/d/e/f/g/h.dat", "trailing.dot.", "/"}) {
    w.Add(Bytes(p, p + std::strlen(p)));
  }
}

// ---- recordings ------------------------------------------------------------------------

Bytes ReadAll(const std::string& path) {
  Bytes out;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return out;
  uint8_t buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
  std::fclose(f);
  return out;
}

Bytes Pack(const Bytes& index, const Bytes& data) {
  Bytes s;
  PutU32(s, uint32_t(index.size()));
  Append(s, index);
  Append(s, data);
  return s;
}

// Records the frames with the library's recording code, as a channel would:
// a pre-record stretch in the queue, then every delivered frame.
void Record(const std::string& dir, const std::vector<Bytes>& frames, size_t preRecord,
            Bytes& index, Bytes& data) {
  const std::string path = dir + "/seed.dat";
  CStreamQueue queue;
  queue.SetCapacity(1 << 20);
  CSaveList saves;
  uint32_t id = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    Bytes f = frames[i];
    const uint8_t* payload = f.data() + kFrameHeaderSize;
    size_t ext = f[kFrameExtFlagOffset] ? 4 + platform::LoadLe32(f.data() + kFrameHeaderSize) : 0;
    const uint8_t nalType = f.size() > kFrameHeaderSize + ext + 4 ? payload[ext + 4] & 0x1F : 0;
    f[kFrameKindOffset] = nalType == 5 ? kFrameKindI : nalType == 1 ? kFrameKindP : kFrameKindOther;
    SFrameIndex header = SFrameIndex::From(f.data());
    const uint32_t bodyLength = uint32_t(f.size() - kFrameHeaderSize);
    if (i == preRecord && saves.Open(path.c_str(), queue, id) != 0) Fail("recording not opened");
    queue.Append(f.data() + kFrameHeaderSize, int32_t(bodyLength), header, true);
    saves.WriteFrame(header, f.data() + kFrameHeaderSize, bodyLength);
  }
  saves.CloseAll();
  data = ReadAll(path);
  index = ReadAll(dir + "/seed.idx");
  ::unlink(path.c_str());
  ::unlink((dir + "/seed.idx").c_str());
}

void RecordingReaderSeeds(CSeedWriter& w, const std::vector<Bytes>& nals) {
  char templ[] = "/tmp/qnv-fuzz-seeds-XXXXXX";
  if (::mkdtemp(templ) == nullptr) Fail("no temporary directory");
  std::vector<Bytes> frames;
  for (size_t i = 0; i < nals.size(); ++i) frames.push_back(Frame(uint32_t(i), nals[i]));
  Bytes index, data;
  Record(templ, frames, 2, index, data);
  if (index.empty() || data.empty()) Fail("the recording came out empty");
  w.Add(Pack(index, data));
  // Cut short the way a crash leaves it: a torn record, a body without record.
  Bytes torn(index.begin(), index.end() - 13);
  w.Add(Pack(torn, data));
  Bytes shortData(data.begin(), data.end() - 100);
  w.Add(Pack(index, shortData));
  // Frames with extension blocks.
  std::vector<Bytes> withExt;
  Bytes ext = {9, 9, 9, 9};
  for (size_t i = 0; i < nals.size(); ++i) withExt.push_back(Frame(uint32_t(i), nals[i], &ext));
  Record(templ, withExt, 0, index, data);
  w.Add(Pack(index, data));
  ::rmdir(templ);
}

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// What RTSP clients send: requests of every method, interleaved RTCP, empty
// lines, a request split in two, one with a body.
void RtspRequestSeeds(CSeedWriter& w) {
  const std::string url = "rtsp://127.0.0.1:8554/gate";
  w.Add(Text("OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n"));
  w.Add(Text("DESCRIBE " + url +
             " RTSP/1.0\r\nCSeq: 2\r\nAccept: application/sdp\r\n"
             "Authorization: Basic dmlld2VyOnMzY3JldA==\r\n\r\n"));
  w.Add(Text("SETUP " + url +
             "/stream=0 RTSP/1.0\r\nCSeq: 3\r\n"
             "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n"
             "PLAY " +
             url + "/ RTSP/1.0\r\nCSeq: 4\r\nSession: 1234\r\n\r\n"));
  w.Add(Text(std::string("$\x01\x00\x08RTCPRTCP\r\n\r\n", 14) + "GET_PARAMETER " + url +
             " RTSP/1.0\r\nCSeq: 5\r\nContent-Length: 4\r\n\r\nabcd"));
  w.Add(Text("TEARDOWN " + url + "/ RTSP/1.0\r\nCSeq: 6\r\nSession: 1234\r\n"));
}

// Configuration texts: the example's shape, nesting and dotted keys near
// the limits, strings holding the structure's characters.
void ConfigTextSeeds(CSeedWriter& w) {
  w.Add(
      Text("[storage]\nroot = \"/srv/video\"\nsegment_seconds = 600\nkeep_gb = 0.5\n"
           "[rtsp]\nport = 8554\n[[camera]]\nname = \"gate\"\nhost = \"192.0.2.10\"\n"
           "password_env = \"QNV_GATE_PASSWORD\" # comment [[x]]\n"));
  w.Add(Text("a.b.c.d.e.f.g.h = 1\n[x.y.z]\nq = [[[[[[1]]]]]]\n"));
  w.Add(
      Text("s = '''multi\n[line]'''\nt = \"\"\"a\\\"b\"\"\"\nu = { v = { w = 1 }, x = \"{[\" }\n"));
}

}  // namespace
}  // namespace qnv::fuzz

int main(int argc, char** argv) {
  using namespace qnv::fuzz;
  std::string clip = QNV_SAMPLE_CLIP, out;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::printf(
          "usage: qnv-fuzz-seeds [--clip FILE.h264] OUTDIR\n"
          "Writes the seed corpus of every fuzz target to OUTDIR/<target>/.\n");
      return 0;
    }
    if (a == "--clip" && i + 1 < argc) {
      clip = argv[++i];
    } else if (out.empty() && a[0] != '-') {
      out = a;
    } else {
      std::fprintf(stderr, "qnv-fuzz-seeds: unexpected argument %s (see --help)\n", a.c_str());
      return 2;
    }
  }
  if (out.empty()) {
    std::fprintf(stderr, "qnv-fuzz-seeds: no output directory (see --help)\n");
    return 2;
  }
  ::mkdir(out.c_str(), 0755);
  std::vector<Bytes> nals = ClipNals(clip, 8);
  if (nals.size() < 4) {
    std::fprintf(stderr, "qnv-fuzz-seeds: cannot read H.264 NAL units from %s\n", clip.c_str());
    return 1;
  }
  struct {
    const char* name;
    void (*make)(CSeedWriter&, const std::vector<Bytes>&);
  } const targets[] = {
      {"fuzz_command_reply",
       [](CSeedWriter& w, const std::vector<Bytes>&) { CommandReplySeeds(w); }},
      {"fuzz_frame_assembler", &FrameAssemblerSeeds},
      {"fuzz_slice_probe", &SliceProbeSeeds},
      {"fuzz_stream_queue", [](CSeedWriter& w, const std::vector<Bytes>&) { StreamQueueSeeds(w); }},
      {"fuzz_save_path", [](CSeedWriter& w, const std::vector<Bytes>&) { SavePathSeeds(w); }},
      {"fuzz_recording_reader", &RecordingReaderSeeds},
      {"fuzz_rtsp_request", [](CSeedWriter& w, const std::vector<Bytes>&) { RtspRequestSeeds(w); }},
      {"fuzz_config_text", [](CSeedWriter& w, const std::vector<Bytes>&) { ConfigTextSeeds(w); }},
  };
  for (const auto& t : targets) {
    CSeedWriter w(out, t.name);
    t.make(w, nals);
    std::printf("%s: %d seeds\n", t.name, w.Count());
  }
  return 0;
}
