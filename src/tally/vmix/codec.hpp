// The vMix TCP API as tally needs it, without sockets: the byte stream in, the lines to write
// and the moments to recompute the tally out. The Asio session in vmix/client drives it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tally/model.hpp"
#include "util/memory.hpp"

namespace vestrel::tally {

inline constexpr std::string_view kVmixSubscribe = "SUBSCRIBE TALLY\r\nXML\r\n";
inline constexpr std::string_view kVmixXmlRequest = "XML\r\n";
// The largest input list read; one announced longer ends the connection.
inline constexpr std::uint64_t kVmixMaxXml = 8'388'608;
// The longest line kept while waiting for its line feed.
inline constexpr std::size_t kVmixMaxLine = 65'536;
// Silent periods after which the connection is given up (the ones before are poked).
inline constexpr int kVmixSilentLimit = 4;

using InputTitles = std::map<std::uint32_t, std::string>;

// The digits of a "TALLY OK" line, one per input from input 1; nothing for any other line.
std::optional<std::vector<std::uint8_t>> parse_tally_line(std::string_view line);
// An unsigned decimal ("+" allowed), nothing for anything else or a value beyond 64 bits.
std::optional<std::uint64_t> parse_unsigned(std::string_view text);
// Input number -> decoded title of every <input> element with both attributes.
InputTitles parse_input_titles(std::string_view xml);
// Whether the elements of an XML text nest as deep as the JSON request reader refuses
// (json::kMaxDepth levels or more): the switchers' documents hold a few levels, and a reader
// of one is not led to more. Comments, CDATA, declarations and processing instructions do not
// count; an element that closes itself is no level.
bool xml_too_deep(std::string_view xml);
// The value of `name="..."` in a tag (the first occurrence preceded by a space), undecoded.
std::optional<std::string_view> attr(std::string_view tag, std::string_view name);
// The tally of the titled inputs whose digit is not 0: 1 program, 2 preview, others only the entry.
TallyState correlate(const InputTitles& titles, const std::vector<std::uint8_t>& states,
                     const std::vector<std::string>& sources, const std::vector<std::string>& destinations);
TallyState correlate(const InputTitles& titles, const std::vector<std::uint8_t>& states, const NameMatcher& matcher);

// One connection's dialogue after the subscribe has been written.
class VmixCodec {
 public:
  struct Step {
    enum class Kind {
      NeedMore,  // nothing to do until more bytes come
      Message,   // a line or a document was handled: write `write` (if any), then apply if `apply`
      End,       // the connection is over
    };
    Kind kind = Kind::NeedMore;
    std::optional<std::string_view> write = std::nullopt;
    bool write_may_fail = false;  // a failed write of this text does not end the connection
    bool apply = false;

    static Step of(Kind k) { return {k, std::nullopt, false, false}; }
  };

  explicit VmixCodec(std::string addr) : addr_(std::move(addr)) {}

  void feed(std::string_view bytes) { in_.append(bytes); }
  // The next step from the bytes fed so far; call until NeedMore or End.
  Step next();
  // No byte came within the read limit.
  Step on_silence();

  const InputTitles& titles() const { return titles_; }
  // The connection ended on a message past a limit: the peer is at fault, as when it cannot be
  // reached, and the collector backs off.
  bool faulted() const { return faulted_; }
  const std::vector<std::uint8_t>& states() const { return states_; }

 private:
  enum class Mode { Lines, Document, Ended };
  Step line(std::string_view text);
  Step end() {
    mode_ = Mode::Ended;
    return Step::of(Step::Kind::End);
  }
  void compact();

  std::string addr_;
  util::BigString in_;  // a document may be megabytes
  std::size_t pos_ = 0;   // first unread byte of in_
  std::size_t scan_ = 0;  // where the search for the next line feed resumes
  Mode mode_ = Mode::Lines;
  std::uint64_t remaining_ = 0;  // of the document being read or skipped
  util::BigString doc_;
  int silent_ = 0;
  bool faulted_ = false;
  InputTitles titles_;
  std::vector<std::uint8_t> states_;
  std::vector<std::uint32_t> last_requested_;
};

}  // namespace vestrel::tally
