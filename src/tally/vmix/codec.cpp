// The vMix tally dialogue as a state machine over bytes.
#include "tally/vmix/codec.hpp"

#include <cctype>

#include "util/json.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace vestrel::tally {

namespace {

// Turns the vMix byte stream into steps for the session: text to write, a tally to recompute, or
// the end. Bytes collect in one buffer, which next() reads line by line or, once an XML line has
// announced a length, as a document of exactly that many bytes. Documents replace the input
// titles, TALLY OK lines replace the states, and correlate joins the two by input number through
// the name matcher. An ended codec stays ended, so each connection needs a new one.
constexpr const char* kTarget = "vestrel::tally";

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Trailing Unicode white space removed (valid UTF-8).
std::string_view trim_end(std::string_view text) {
  // keep is the end of the last character that is not white space, so spaces inside the text stay:
  // "ab c \r\n" keeps 4 bytes.
  std::size_t pos = 0, keep = 0;
  while (pos < text.size()) {
    auto cp = util::decode_utf8(text, pos);
    if (!cp) return text;
    if (!util::is_unicode_whitespace(*cp)) keep = pos;
  }
  return text.substr(0, keep);
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  std::size_t at = s.find(from);
  if (at == std::string::npos) return;
  // Built in a second string in one pass, so inserted text is not searched again and the tail is
  // not shifted at each match.
  std::string out;
  out.reserve(s.size());
  std::size_t done = 0;
  for (; at != std::string::npos; at = s.find(from, done)) {
    out.append(s, done, at - done).append(to);
    done = at + from.size();
  }
  out.append(s, done, std::string::npos);
  s = std::move(out);
}

std::string decode_title(std::string_view raw) {
  std::string t(raw);
  if (t.find('&') == std::string::npos) return t;
  replace_all(t, "&lt;", "<");
  replace_all(t, "&gt;", ">");
  replace_all(t, "&quot;", "\"");
  replace_all(t, "&#39;", "'");
  replace_all(t, "&apos;", "'");
  // Must come last so that a title is decoded only once: &amp;lt; becomes &lt; and stays that way,
  // where an earlier turn would let it become a bare bracket.
  replace_all(t, "&amp;", "&");
  return t;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> parse_tally_line(std::string_view line) {
  const std::string_view t = util::trim(line);
  // The words must end the line or be followed by a space, so "TALLY OKAY" is refused, while
  // "TALLY OK 0120" gives 0, 1, 2, 0.
  if (t.size() < 8 || t.substr(0, 8) != "TALLY OK" || (t.size() > 8 && t[8] != ' ')) return std::nullopt;
  std::vector<std::uint8_t> digits;
  for (char c : t.substr(8))
    if (c >= '0' && c <= '9') digits.push_back(static_cast<std::uint8_t>(c - '0'));
  return digits;
}

std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so value cannot wrap. With 1844674407370955161 read so far, a
    // last digit 5 gives the 64-bit maximum and passes; a 6 lowers the bound to
    // 1844674407370955160 and is refused.
    if (value > (UINT64_MAX - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

bool xml_too_deep(std::string_view xml) {
  constexpr auto npos = std::string_view::npos;
  // Where a construct that holds no elements ends, or npos.
  auto past = [&](std::size_t from, std::string_view close) {
    const std::size_t end = xml.find(close, from);
    return end == npos ? npos : end + close.size();
  };
  std::size_t depth = 0;
  for (std::size_t at = xml.find('<'); at != npos; at = xml.find('<', at)) {
    const std::string_view rest = xml.substr(at + 1);
    if (rest.starts_with("!--")) {
      at = past(at + 4, "-->");
      continue;
    }
    if (rest.starts_with("![CDATA[")) {
      at = past(at + 9, "]]>");
      continue;
    }
    // Looks for the closing bracket outside quotes, since an attribute value may hold one;
    // stopping there would also miss the slash of an element that closes itself.
    std::size_t end = at + 1;
    for (char quote = 0; end < xml.size(); ++end) {
      const char c = xml[end];
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '>') {
        break;
      }
    }
    if (end == xml.size()) return false;  // a tag left open: no element follows it
    const auto first = rest.empty() ? '\0' : rest.front();
    const bool opens = std::isalpha(static_cast<unsigned char>(first)) || first == '_' || first == ':' ||
                       static_cast<unsigned char>(first) >= 0x80;
    if (first == '/') {
      // A stray closing tag leaves the depth at 0, because the unsigned counter would otherwise
      // wrap to a huge value.
      if (depth > 0) --depth;
    } else if (opens && xml[end - 1] != '/') {
      if (++depth >= static_cast<std::size_t>(json::kMaxDepth)) return true;
    }
    at = end + 1;
  }
  return false;
}

std::optional<std::string_view> attr(std::string_view tag, std::string_view name) {
  for (std::size_t at = tag.find(name); at != std::string_view::npos; at = tag.find(name, at + 1)) {
    // Skips a name that is only the tail of a longer one: in data-title="a" title="b" the first
    // match follows a hyphen, so b is returned.
    if (at > 0 && tag[at - 1] != ' ') continue;
    const std::size_t eq = at + name.size();
    if (tag.substr(eq, 2) != "=\"") continue;
    const std::size_t start = eq + 2;
    const std::size_t close = tag.find('"', start);
    if (close == std::string_view::npos) return std::nullopt;
    return tag.substr(start, close - start);
  }
  return std::nullopt;
}

InputTitles parse_input_titles(std::string_view xml) {
  InputTitles titles;
  constexpr std::string_view kOpen = "<input";
  for (std::size_t at = xml.find(kOpen); at != std::string_view::npos; at = xml.find(kOpen, at + kOpen.size())) {
    const std::size_t start = at + kOpen.size();
    if (start >= xml.size()) break;
    const char next = xml[start];
    // The next character tells an input element from longer names such as inputs, which also begin
    // with kOpen.
    if (!is_ascii_space(next) && next != '/' && next != '>') continue;
    std::size_t end = start;
    bool quoted = false;
    for (; end < xml.size(); ++end) {
      if (xml[end] == '"') quoted = !quoted;
      else if (xml[end] == '>' && !quoted) break;
    }
    const std::string_view tag = xml.substr(start, end - start);
    const auto number = attr(tag, "number");
    const auto title = attr(tag, "title");
    if (!number || !title) continue;
    const auto n = parse_unsigned(*number);
    if (!n || *n > UINT32_MAX) continue;
    titles[static_cast<std::uint32_t>(*n)] = decode_title(*title);
  }
  return titles;
}

TallyState correlate(const InputTitles& titles, const std::vector<std::uint8_t>& states,
                     const std::vector<std::string>& sources, const std::vector<std::string>& destinations) {
  if (titles.empty() || states.empty()) return {};
  return correlate(titles, states, NameMatcher(sources, destinations));
}

TallyState correlate(const InputTitles& titles, const std::vector<std::uint8_t>& states, const NameMatcher& matcher) {
  TallyState state;
  if (titles.empty() || states.empty()) return state;
  for (std::size_t i = 0; i < states.size(); ++i) {
    if (states[i] == 0) continue;
    // States count from 0 and inputs from 1: states 0, 1, 2 look up inputs 2 and 3.
    const auto title = titles.find(static_cast<std::uint32_t>(i + 1));
    if (title == titles.end()) continue;
    const auto match = matcher.classify(title->second);
    if (!match) continue;
    Tally& t = entry_for(state, *match);
    // Flags are only set here, so two inputs that match the same name, one on program and one on
    // preview, give an entry with both.
    if (states[i] == 1) t.program = true;
    if (states[i] == 2) t.preview = true;
  }
  return state;
}

void VmixCodec::compact() {
  // Waits until half the buffer has been read, so that small lines do not each shift a large
  // remainder: with 100 bytes buffered, nothing moves before pos_ reaches 50. The erase
  // invalidates views into in_, which is why next() compacts before it takes one.
  if (pos_ > 0 && pos_ >= in_.size() / 2) {
    in_.erase(0, pos_);
    scan_ = scan_ > pos_ ? scan_ - pos_ : 0;
    pos_ = 0;
  }
}

VmixCodec::Step VmixCodec::next() {
  compact();
  switch (mode_) {
    case Mode::Ended: return Step::of(Step::Kind::End);
    case Mode::Document: {
      // Takes no more than the document still lacks, as the bytes after it belong to the next
      // line. With 300 bytes announced and 200 buffered, 100 remain and the step is NeedMore.
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, in_.size() - pos_));
      doc_.append(in_, pos_, n);
      pos_ += n;
      scan_ = pos_;
      remaining_ -= n;
      if (remaining_ > 0) return Step::of(Step::Kind::NeedMore);
      mode_ = Mode::Lines;
      if (xml_too_deep(doc_)) {
        log::warn(kTarget, "vmix XML nested too deeply; reconnecting", {{"addr", addr_}, {"limit", json::kMaxDepth}});
        // Swapping with an empty string gives the memory back, where clear could keep the capacity
        // of a large document.
        util::BigString().swap(doc_);
        faulted_ = true;
        return end();
      }
      // Copied only when it needs mending: a document may be megabytes.
      titles_ = util::is_valid_utf8(doc_) ? parse_input_titles(doc_) : parse_input_titles(util::lossy_utf8(doc_));
      util::BigString().swap(doc_);
      // Fresh titles are in, so inputs that still have none may be asked for again at the next
      // tally line.
      last_requested_.clear();
      return {Step::Kind::Message, std::nullopt, false, true};
    }
    case Mode::Lines: break;
  }
  // Resumes where the last search stopped, so a line that arrives in pieces is not searched from
  // its beginning each time.
  const std::size_t lf = in_.find('\n', std::max(pos_, scan_));
  if (lf == std::string::npos) {
    scan_ = in_.size();
    if (in_.size() - pos_ > kVmixMaxLine) {
      log::warn(kTarget, "vmix tally line over 64 KiB; reconnecting", {{"addr", addr_}});
      faulted_ = true;
      return end();
    }
    return Step::of(Step::Kind::NeedMore);
  }
  const std::string_view raw(in_.data() + pos_, lf + 1 - pos_);
  pos_ = lf + 1;
  scan_ = pos_;
  if (raw.size() - 1 > kVmixMaxLine) {
    log::warn(kTarget, "vmix tally line over 64 KiB; reconnecting", {{"addr", addr_}});
    return end();
  }
  // A line that is not UTF-8 is a read error.
  if (!util::is_valid_utf8(raw)) return end();
  silent_ = 0;
  return line(trim_end(raw));
}

VmixCodec::Step VmixCodec::line(std::string_view text) {
  if (text.size() >= 4 && text.substr(0, 4) == "XML ") {
    const std::string_view rest = util::trim(text.substr(4));
    const auto len = parse_unsigned(rest);
    if (!len) {
      log::warn(kTarget, "vmix XML length unparseable; skipping", {{"raw", rest}});
      return Step::of(Step::Kind::Message);
    }
    if (*len == 0) {
      log::warn(kTarget, "vmix XML length out of range; re-requesting", {{"len", *len}});
      return {Step::Kind::Message, kVmixXmlRequest, true, false};
    }
    if (*len > kVmixMaxXml) {
      // Reading past it would take as long as the peer keeps sending, and asking again would
      // bring the same: the connection ends, and the collector backs off as after any fault.
      log::warn(kTarget, "vmix tally: XML document over the size limit; reconnecting",
                {{"addr", addr_}, {"len", *len}, {"limit_bytes", kVmixMaxXml}});
      faulted_ = true;
      return end();
    }
    // The document begins with the byte after this line, so the following next() reads it from the
    // same buffer. The limit checked above also bounds the reservation.
    mode_ = Mode::Document;
    remaining_ = *len;
    doc_.reserve(static_cast<std::size_t>(*len));
    return Step::of(Step::Kind::Message);
  }
  auto digits = parse_tally_line(text);
  if (!digits) return Step::of(Step::Kind::Message);
  states_ = std::move(*digits);
  std::vector<std::uint32_t> untitled;
  for (std::size_t i = 0; i < states_.size(); ++i) {
    const auto n = static_cast<std::uint32_t>(i + 1);
    if (states_[i] != 0 && !titles_.contains(n)) untitled.push_back(n);
  }
  Step step{Step::Kind::Message, std::nullopt, false, true};
  // Asks once for the same set of untitled inputs: if input 3 is on without a title, the first
  // tally line sends a request, and repeating that state sends none until a document has arrived.
  if (!untitled.empty() && untitled != last_requested_) {
    step.write = kVmixXmlRequest;
    last_requested_ = std::move(untitled);
  }
  return step;
}

VmixCodec::Step VmixCodec::on_silence() {
  if (mode_ != Mode::Lines) return end();  // a document that stopped coming, like one cut short
  if (++silent_ < kVmixSilentLimit) return {Step::Kind::Message, kVmixXmlRequest, false, false};
  log::warn(kTarget, "vmix tally idle/unresponsive; reconnecting");
  return end();
}

}  // namespace vestrel::tally
