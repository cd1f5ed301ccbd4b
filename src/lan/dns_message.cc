/*
 * Converts DNS messages between packet bytes and DnsMessage, in both directions, and holds the
 * text rules for names. Parsing runs a bounds-checked cursor over the header, the questions and
 * the three record sections, and the first malformed entry fails the whole message. Encoding
 * appends to a single buffer whose table of earlier names spans all sections, so a later record
 * can point back at a name from a question. Both directions share one text form, in which dots and
 * backslashes inside a label are escaped; the escaping and splitting functions must therefore stay
 * inverses of each other.
 */
#include "lan/dns_message.h"

#include <fmt/format.h>

#include <unordered_map>
#include <utility>

namespace lorvane::lan {
namespace {

constexpr uint16_t kClassMask = 0x7FFF;
// The top bit of the class field means something different by position: in a question it asks for
// a unicast response, in a record it is the cache-flush flag. The class itself is what remains
// under kClassMask, so 0x8001 is class 1 with the bit set.
constexpr uint16_t kClassTopBit = 0x8000;
constexpr uint16_t kPointerLimit = 0x4000;  // offsets a compression pointer can reach

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

Error Malformed(std::string_view what) {
  return Error::Invalid(fmt::format("malformed dns message: {}", what));
}

// Bounds-checked reading of one packet; every read fails instead of passing the end.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> packet) : packet_(packet) {}

  size_t pos() const { return pos_; }
  // Takes the position unchecked; one past the end only makes the next read fail.
  void set_pos(size_t pos) { pos_ = pos; }
  size_t size() const { return packet_.size(); }

  bool U8(uint8_t& v) {
    if (pos_ + 1 > packet_.size()) return false;
    v = packet_[pos_++];
    return true;
  }
  // Big-endian, as are all integers in the packet: bytes 01 02 give 258. A failed read leaves the
  // position and `v` untouched.
  bool U16(uint16_t& v) {
    if (pos_ + 2 > packet_.size()) return false;
    v = static_cast<uint16_t>(packet_[pos_] << 8 | packet_[pos_ + 1]);
    pos_ += 2;
    return true;
  }
  bool U32(uint32_t& v) {
    if (pos_ + 4 > packet_.size()) return false;
    // The casts come before the shifts because a byte promotes to signed int, where a shift by 24
    // could reach the sign bit.
    v = static_cast<uint32_t>(packet_[pos_]) << 24 |
        static_cast<uint32_t>(packet_[pos_ + 1]) << 16 |
        static_cast<uint32_t>(packet_[pos_ + 2]) << 8 | static_cast<uint32_t>(packet_[pos_ + 3]);
    pos_ += 4;
    return true;
  }

  // Reads a name whose uncompressed part must end before `limit`. A compression pointer must
  // point before the start of the run of labels that holds it, and reading after a jump stays
  // before that start, so every jump moves strictly backwards and loops are impossible.
  Result<std::string> Name(size_t limit) {
    std::string out;
    size_t wire_length = 1;  // the root's zero byte
    size_t p = pos_;
    size_t end = std::min(limit, packet_.size());
    size_t run_start = p;
    bool jumped = false;
    for (;;) {
      if (p >= end) return Malformed("truncated name");
      const uint8_t len = packet_[p];
      // Both top bits set mark a pointer, whose other 14 bits are an offset from the packet's
      // start: C0 0C continues the name at offset 12.
      if ((len & 0xC0) == 0xC0) {
        if (p + 2 > end) return Malformed("truncated name");
        const size_t target = static_cast<size_t>(len & 0x3F) << 8 | packet_[p + 1];
        if (target >= run_start) return Malformed("compression pointer does not point backwards");
        // Only the first jump settles where the caller resumes, just after the two pointer bytes;
        // whatever is read after it lies earlier in the packet.
        if (!jumped) pos_ = p + 2;
        jumped = true;
        // The old start must be saved as the new end before it is overwritten. With a run starting
        // at 40 and a pointer to 12, reading goes on within 12..39, and a further pointer must
        // target less than 12.
        end = run_start;
        run_start = target;
        p = target;
        continue;
      }
      // Rejects the prefixes 01 and 10, so from here `len` is a plain length of at most 63.
      if ((len & 0xC0) != 0) return Malformed("unsupported label type");
      if (len == 0) {
        if (!jumped) pos_ = p + 1;
        break;
      }
      if (p + 1 + len > end) return Malformed("truncated name");
      // Counts the expanded name, including labels reached through pointers, so a small packet
      // cannot unfold into an overlong name. Escape characters are not counted.
      wire_length += 1 + len;
      if (wire_length > kMaxNameLength) return Malformed("name too long");
      out += EscapeLabel(std::string_view(reinterpret_cast<const char*>(&packet_[p + 1]), len));
      out += '.';
      p += 1 + len;
    }
    if (out.empty()) out.push_back('.');  // the root
    return out;
  }

  // Does no bounds check and does not move the position: the caller must have verified the range.
  // The view points into the packet, so anything kept longer has to be copied.
  std::string_view Bytes(size_t pos, size_t len) const {
    return std::string_view(reinterpret_cast<const char*>(packet_.data() + pos), len);
  }

 private:
  std::span<const uint8_t> packet_;
  size_t pos_ = 0;
};

Result<DnsQuestion> ParseQuestion(Reader& r) {
  DnsQuestion q;
  auto name = r.Name(r.size());
  if (!name) return name.error();
  q.name = std::move(*name);
  uint16_t dns_class = 0;
  if (!r.U16(q.type) || !r.U16(dns_class)) return Malformed("truncated question");
  q.dns_class = dns_class & kClassMask;
  q.unicast_response = (dns_class & kClassTopBit) != 0;
  return q;
}

Result<DnsRecord> ParseRecord(Reader& r) {
  DnsRecord rec;
  auto name = r.Name(r.size());
  if (!name) return name.error();
  rec.name = std::move(*name);
  uint16_t dns_class = 0, rdlength = 0;
  if (!r.U16(rec.type) || !r.U16(dns_class) || !r.U32(rec.ttl) || !r.U16(rdlength)) {
    return Malformed("truncated record");
  }
  rec.dns_class = dns_class & kClassMask;
  rec.cache_flush = (dns_class & kClassTopBit) != 0;
  const size_t start = r.pos();
  const size_t end = start + rdlength;
  // Checked before any data is read, which is what makes the unchecked Bytes call for raw data
  // below valid.
  if (end > r.size()) return Malformed("record data exceeds the packet");

  switch (rec.type) {
    case kTypePTR:
    case kTypeSRV: {
      // The integer reads are bounded by the packet, not by this record, so a short SRV could
      // borrow bytes from the next one; comparing the position with `end` catches that.
      if (rec.type == kTypeSRV &&
          (!r.U16(rec.priority) || !r.U16(rec.weight) || !r.U16(rec.port) || r.pos() > end)) {
        return Malformed("truncated SRV record");
      }
      // The name's bytes must end within the record data, though its pointers may lead to earlier
      // parts of the packet.
      auto target = r.Name(end);
      if (!target) return target.error();
      rec.target = std::move(*target);
      if (r.pos() != end) return Malformed("record data length mismatch");
      break;
    }
    case kTypeTXT: {
      // Data is a run of length-prefixed strings: 03 61 3D 62 yields the single string "a=b". A
      // zero length yields an empty string, and empty record data yields no strings.
      size_t p = start;
      while (p < end) {
        r.set_pos(p);
        uint8_t len = 0;
        if (!r.U8(len) || p + 1 + len > end) return Malformed("truncated TXT string");
        rec.txt.emplace_back(r.Bytes(p + 1, len));
        p += 1 + len;
      }
      break;
    }
    case kTypeA:
    case kTypeAAAA:
      if (rdlength != (rec.type == kTypeA ? 4 : 16)) return Malformed("bad address length");
      [[fallthrough]];
    default: {
      std::string_view raw = r.Bytes(start, rdlength);
      rec.rdata.assign(raw.begin(), raw.end());
      break;
    }
  }
  // Needed because Bytes leaves the position alone: without it, the next record would be read from
  // inside a TXT or raw record's data.
  r.set_pos(end);
  return rec;
}

// Builds a packet, remembering where each name suffix was written so later names can point to
// it.
class Writer {
 public:
  void U8(uint8_t v) { buf_.push_back(v); }
  void U16(uint16_t v) {
    buf_.push_back(static_cast<uint8_t>(v >> 8));
    buf_.push_back(static_cast<uint8_t>(v));
  }
  void U32(uint32_t v) {
    U16(static_cast<uint16_t>(v >> 16));
    U16(static_cast<uint16_t>(v));
  }
  void Bytes(std::string_view b) { buf_.insert(buf_.end(), b.begin(), b.end()); }

  // Validates the whole name before writing, so a refused name adds nothing to the buffer. The
  // root has no labels and becomes a single zero byte.
  Status Name(std::string_view name) {
    auto labels = SplitName(name);
    if (!labels) return labels.error();
    size_t wire_length = 1;
    for (const std::string& label : *labels) {
      if (label.size() > kMaxLabelLength) {
        return Error::Invalid(fmt::format("label too long in name {}", name));
      }
      wire_length += 1 + label.size();
    }
    if (wire_length > kMaxNameLength) return Error::Invalid(fmt::format("name too long: {}", name));

    // Keys are the escaped suffixes, case kept, so a decoded name reads exactly as written.
    std::vector<std::string> suffixes(labels->size() + 1);
    // Built from the last label backwards, each suffix extending the one after it: "a.b." gives
    // "a.b.", "b." and an empty end entry.
    for (size_t i = labels->size(); i-- > 0;) {
      suffixes[i] = EscapeLabel((*labels)[i]) + "." + suffixes[i + 1];
    }
    for (size_t i = 0; i < labels->size(); ++i) {
      // A match always comes from an earlier name, since the suffixes of one name differ in
      // length; the pointer thus goes backwards, as Reader::Name demands. Offset 12 is written as
      // C0 0C, and a pointer ends the name without a zero byte.
      if (auto it = offsets_.find(suffixes[i]); it != offsets_.end()) {
        U16(static_cast<uint16_t>(0xC000 | it->second));
        return OkStatus();
      }
      // Records the offset of the length byte about to be written. Labels further out are still
      // written in full but cannot be pointed to.
      if (buf_.size() < kPointerLimit) {
        offsets_.emplace(suffixes[i], static_cast<uint16_t>(buf_.size()));
      }
      U8(static_cast<uint8_t>((*labels)[i].size()));
      Bytes((*labels)[i]);
    }
    U8(0);
    return OkStatus();
  }

  size_t size() const { return buf_.size(); }
  void Patch16(size_t at, uint16_t v) {
    buf_[at] = static_cast<uint8_t>(v >> 8);
    buf_[at + 1] = static_cast<uint8_t>(v);
  }
  // Ends the writer's use: the remembered offsets refer to the buffer that is moved out.
  std::vector<uint8_t> Take() { return std::move(buf_); }

 private:
  std::vector<uint8_t> buf_;
  std::unordered_map<std::string, uint16_t> offsets_;
};

// On an error the record may be half written, so the caller must drop the buffer, as EncodeMessage
// does by returning the error.
Status WriteRecord(Writer& w, const DnsRecord& rec) {
  LORVANE_RETURN_IF_ERROR(w.Name(rec.name));
  w.U16(rec.type);
  w.U16(static_cast<uint16_t>((rec.dns_class & kClassMask) | (rec.cache_flush ? kClassTopBit : 0)));
  w.U32(rec.ttl);
  const size_t length_at = w.size();
  // Placeholder for the data length, which is unknown until compression has decided how long the
  // target name gets; it is patched at the end.
  w.U16(0);
  const size_t start = w.size();
  switch (rec.type) {
    case kTypePTR:
      LORVANE_RETURN_IF_ERROR(w.Name(rec.target));
      break;
    case kTypeSRV:
      w.U16(rec.priority);
      w.U16(rec.weight);
      w.U16(rec.port);
      LORVANE_RETURN_IF_ERROR(w.Name(rec.target));
      break;
    case kTypeTXT:
      // A TXT record holds at least one string; an empty set is one empty string.
      if (rec.txt.empty()) w.U8(0);
      for (const std::string& s : rec.txt) {
        // The length prefix is one byte, so a longer string would be truncated to a wrong length.
        if (s.size() > 255) return Error::Invalid("TXT string longer than 255 bytes");
        w.U8(static_cast<uint8_t>(s.size()));
        w.Bytes(s);
      }
      break;
    case kTypeA:
    case kTypeAAAA:
      if (rec.rdata.size() != (rec.type == kTypeA ? 4u : 16u)) {
        return Error::Invalid("address record of the wrong length");
      }
      [[fallthrough]];
    default:
      w.Bytes(std::string_view(reinterpret_cast<const char*>(rec.rdata.data()), rec.rdata.size()));
      break;
  }
  const size_t length = w.size() - start;
  if (length > 0xFFFF) return Error::Invalid("record data too long");
  w.Patch16(length_at, static_cast<uint16_t>(length));
  return OkStatus();
}

}  // namespace

Result<DnsMessage> ParseMessage(std::span<const uint8_t> packet) {
  Reader r(packet);
  DnsMessage m;
  uint16_t counts[4] = {};
  if (!r.U16(m.id) || !r.U16(m.flags)) return Malformed("truncated header");
  for (uint16_t& c : counts) {
    if (!r.U16(c)) return Malformed("truncated header");
  }
  // Nothing is reserved from the counts: each entry takes at least five bytes, so a lying count
  // ends at the packet's end.
  for (uint16_t i = 0; i < counts[0]; ++i) {
    auto q = ParseQuestion(r);
    if (!q) return q.error();
    m.questions.push_back(std::move(*q));
  }
  // In wire order, so section `s` takes its number of entries from counts[s + 1]; counts[0]
  // belongs to the questions.
  std::vector<DnsRecord>* sections[3] = {&m.answers, &m.authorities, &m.additionals};
  for (int s = 0; s < 3; ++s) {
    for (uint16_t i = 0; i < counts[s + 1]; ++i) {
      auto rec = ParseRecord(r);
      if (!rec) return rec.error();
      sections[s]->push_back(std::move(*rec));
    }
  }
  return m;
}

Result<std::vector<uint8_t>> EncodeMessage(const DnsMessage& message) {
  const size_t counts[4] = {message.questions.size(), message.answers.size(),
                            message.authorities.size(), message.additionals.size()};
  Writer w;
  w.U16(message.id);
  w.U16(message.flags);
  for (size_t c : counts) {
    if (c > 0xFFFF) return Error::Invalid("too many entries in one dns message");
    w.U16(static_cast<uint16_t>(c));
  }
  for (const DnsQuestion& q : message.questions) {
    LORVANE_RETURN_IF_ERROR(w.Name(q.name));
    w.U16(q.type);
    w.U16(static_cast<uint16_t>((q.dns_class & kClassMask) |
                                (q.unicast_response ? kClassTopBit : 0)));
  }
  for (const auto* section : {&message.answers, &message.authorities, &message.additionals}) {
    for (const DnsRecord& rec : *section) LORVANE_RETURN_IF_ERROR(WriteRecord(w, rec));
  }
  return w.Take();
}

// Compares the escaped texts, ignoring ASCII case and one final dot on either side: "Host.local."
// equals "host.local".
bool SameName(std::string_view a, std::string_view b) {
  if (!a.empty() && a.back() == '.') a.remove_suffix(1);
  if (!b.empty() && b.back() == '.') b.remove_suffix(1);
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

std::string EscapeLabel(std::string_view label) {
  std::string out;
  out.reserve(label.size());
  for (char c : label) {
    if (c == '.' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// Undoes EscapeLabel: `a\.b.c.` gives the labels "a.b" and "c". The final dot is optional, but an
// empty label elsewhere is an error, because its zero length byte would end the name on the wire.
Result<std::vector<std::string>> SplitName(std::string_view name) {
  std::vector<std::string> labels;
  if (name.empty() || name == ".") return labels;
  std::string current;
  bool escaped = false;
  for (char c : name) {
    if (escaped) {
      current += c;
      escaped = false;
    } else if (c == '\\') {
      escaped = true;
    } else if (c == '.') {
      if (current.empty()) return Error::Invalid(fmt::format("empty label in name {}", name));
      labels.push_back(std::move(current));
      current.clear();
    } else {
      current += c;
    }
  }
  if (escaped) return Error::Invalid(fmt::format("dangling escape in name {}", name));
  if (!current.empty()) labels.push_back(std::move(current));  // no final dot
  return labels;
}

DnsRecord MakePtrRecord(std::string name, std::string target, uint32_t ttl) {
  DnsRecord r;
  r.name = std::move(name);
  r.type = kTypePTR;
  r.ttl = ttl;
  r.target = std::move(target);
  return r;
}

DnsRecord MakeSrvRecord(std::string name, std::string target, uint16_t port, uint32_t ttl) {
  DnsRecord r;
  r.name = std::move(name);
  r.type = kTypeSRV;
  r.ttl = ttl;
  r.target = std::move(target);
  r.port = port;
  return r;
}

DnsRecord MakeTxtRecord(std::string name, std::vector<std::string> strings, uint32_t ttl) {
  DnsRecord r;
  r.name = std::move(name);
  r.type = kTypeTXT;
  r.ttl = ttl;
  r.txt = std::move(strings);
  return r;
}

DnsRecord MakeAddressRecord(std::string name, std::span<const uint8_t> address, uint32_t ttl) {
  DnsRecord r;
  r.name = std::move(name);
  // Any length other than 4 is labelled AAAA; a wrong one is only refused when WriteRecord checks
  // for 16 bytes.
  r.type = address.size() == 4 ? kTypeA : kTypeAAAA;
  r.ttl = ttl;
  r.rdata.assign(address.begin(), address.end());
  return r;
}

}  // namespace lorvane::lan
