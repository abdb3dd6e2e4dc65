#include "base/url.hpp"

#include <unicode/uidna.h>

#include <array>
#include <cstddef>
#include <memory>

#include "base/utf8.hpp"

namespace quillmox::base {
namespace {

constexpr int kEof = -1;

// ---- character classes and percent-encode sets ----

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_value(int c) { return is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out) ch = lower(ch);
  return out;
}

enum class EncodeSet { kC0Control, kFragment, kQuery, kSpecialQuery, kPath, kUserinfo };

bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::kC0Control: return false;
    case EncodeSet::kFragment: return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::kQuery: return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::kSpecialQuery: return in_set(c, EncodeSet::kQuery) || c == '\'';
    case EncodeSet::kPath:
      // "^" stays as it is, as in the browsers' and Node's parsers.
      return in_set(c, EncodeSet::kQuery) || c == '?' || c == '`' || c == '{' || c == '}';
    case EncodeSet::kUserinfo:
      return in_set(c, EncodeSet::kPath) || c == '/' || c == ':' || c == ';' || c == '=' ||
             c == '@' || (c >= '[' && c <= '^') || c == '|';
  }
  return false;
}

void percent_encode_into(std::string& out, std::string_view bytes, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (in_set(c, set)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && is_hex(static_cast<unsigned char>(s[i + 1])) &&
        is_hex(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(hex_value(static_cast<unsigned char>(s[i + 1])) * 16 +
                               hex_value(static_cast<unsigned char>(s[i + 2])));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool is_forbidden_host_char(unsigned char c) {
  switch (c) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|': return true;
    default: return false;
  }
}

bool is_forbidden_domain_char(unsigned char c) {
  return is_forbidden_host_char(c) || c < 0x20 || c == '%' || c == 0x7F;
}

// ---- schemes ----

struct SpecialScheme {
  std::string_view name;
  std::uint16_t default_port;
};
constexpr std::array<SpecialScheme, 5> kSpecialSchemes{
    {{"ftp", 21}, {"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443}}};

bool is_special_scheme(std::string_view scheme) {
  if (scheme == "file") return true;
  for (const auto& s : kSpecialSchemes)
    if (s.name == scheme) return true;
  return false;
}

// ---- IPv4 ----

// One part of an IPv4 address; nullopt on failure. Values beyond 2^32 saturate (they fail later).
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char ch : s) {
    const int c = static_cast<unsigned char>(ch);
    int digit;
    if (radix == 16 && is_hex(c)) {
      digit = hex_value(c);
    } else if (radix == 10 && is_digit(c)) {
      digit = c - '0';
    } else if (radix == 8 && c >= '0' && c <= '7') {
      digit = c - '0';
    } else {
      return std::nullopt;
    }
    value = value > (std::uint64_t{1} << 40) ? value : value * static_cast<unsigned>(radix) + digit;
  }
  return value;
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto dot = s.find('.', start);
    parts.push_back(
        s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

bool ends_in_a_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const auto last = parts.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return parse_ipv4_number(last).has_value();
}

Result<std::string> parse_ipv4(std::string_view input) {
  auto parts = split_dots(input);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return fail(std::string(kUrlInvalidIpv4));
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return fail(std::string(kUrlInvalidIpv4));
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return fail(std::string(kUrlInvalidIpv4));
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return fail(std::string(kUrlInvalidIpv4));
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string(address >> 24) + '.' + std::to_string((address >> 16) & 255) + '.' +
         std::to_string((address >> 8) & 255) + '.' + std::to_string(address & 255);
}

// ---- IPv6 ----

Result<std::array<std::uint16_t, 8>> parse_ipv6_pieces(std::string_view s) {
  const auto bad = [] { return fail(std::string(kUrlInvalidIpv6)); };
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  const auto at = [&](std::size_t i) -> int {
    return i < s.size() ? static_cast<unsigned char>(s[i]) : kEof;
  };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return bad();
    p += 2;
    compress = ++piece;
  }
  while (at(p) != kEof) {
    if (piece == 8) return bad();
    if (at(p) == ':') {
      if (compress != -1) return bad();
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && is_hex(at(p))) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return bad();
      p -= static_cast<std::size_t>(length);
      if (piece > 6) return bad();
      int numbers_seen = 0;
      while (at(p) != kEof) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return bad();
          }
        }
        if (!is_digit(at(p))) return bad();
        while (is_digit(at(p))) {
          const int number = at(p) - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            return bad();
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return bad();
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return bad();
      break;
    }
    if (at(p) == ':') {
      ++p;
      if (at(p) == kEof) return bad();
    } else if (at(p) != kEof) {
      return bad();
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress != -1) {
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return bad();
  }
  return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
  // The first longest run of two or more zero pieces is written as "::".
  int best_start = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (i == best_start) {
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::string piece;
    unsigned v = address[i];
    do {
      piece.insert(piece.begin(), kHex[v & 15]);
      v >>= 4;
    } while (v != 0);
    out += piece;
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// ---- domains ----

const UIDNA* uts46() {
  // The Standard's flags: CheckBidi, CheckJoiners, non-transitional; no STD3 rules. Hyphen and
  // length checks are off too; ICU reports them anyway, so domain_to_ascii masks them out.
  static const std::unique_ptr<UIDNA, void (*)(UIDNA*)> idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* handle =
        uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                            UIDNA_NONTRANSITIONAL_TO_UNICODE,
                        &status);
    return std::unique_ptr<UIDNA, void (*)(UIDNA*)>(U_SUCCESS(status) ? handle : nullptr,
                                                    uidna_close);
  }();
  return idna.get();
}

bool needs_uts46(std::string_view domain) {
  for (char ch : domain)
    if (static_cast<unsigned char>(ch) >= 0x80) return true;
  for (auto label : split_dots(domain))
    if (label.size() >= 4 && ascii_lower(label.substr(0, 4)) == "xn--") return true;
  return false;
}

Result<std::string> domain_to_ascii(std::string_view domain) {
  std::string result;
  if (!needs_uts46(domain)) {
    result = ascii_lower(domain);
  } else {
    const UIDNA* idna = uts46();
    if (idna == nullptr) return fail(std::string(kUrlInvalidIdn));
    constexpr std::uint32_t kIgnored =
        UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
        UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    result.resize(domain.size() * 4 + 64);
    for (int attempt = 0; attempt < 2; ++attempt) {
      UErrorCode status = U_ZERO_ERROR;
      UIDNAInfo info = UIDNA_INFO_INITIALIZER;
      const int32_t length = uidna_nameToASCII_UTF8(
          idna, domain.data(), static_cast<int32_t>(domain.size()), result.data(),
          static_cast<int32_t>(result.size()), &info, &status);
      if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
        result.resize(static_cast<std::size_t>(length));
        continue;
      }
      if (U_FAILURE(status) || (info.errors & ~kIgnored) != 0) {
        return fail(std::string(kUrlInvalidIdn));
      }
      result.resize(static_cast<std::size_t>(length));
      break;
    }
  }
  if (result.empty()) return fail(std::string(kUrlInvalidIdn));
  for (char ch : result)
    if (is_forbidden_domain_char(static_cast<unsigned char>(ch)))
      return fail(std::string(kUrlInvalidDomainCharacter));
  return result;
}

struct ParsedHost {
  std::string text;
  UrlHostKind kind;
};

Result<ParsedHost> parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return fail(std::string(kUrlInvalidIpv6));
    QM_TRY_ASSIGN(auto pieces, parse_ipv6_pieces(input.substr(1, input.size() - 2)));
    return ParsedHost{serialize_ipv6(pieces), UrlHostKind::kIpv6};
  }
  if (!special) {
    for (char ch : input)
      if (is_forbidden_host_char(static_cast<unsigned char>(ch)))
        return fail(std::string(kUrlInvalidDomainCharacter));
    std::string out;
    percent_encode_into(out, input, EncodeSet::kC0Control);
    const auto kind = out.empty() ? UrlHostKind::kEmpty : UrlHostKind::kOpaque;
    return ParsedHost{std::move(out), kind};
  }
  const std::string domain = utf8_lossy(percent_decode(input));
  QM_TRY_ASSIGN(auto ascii, domain_to_ascii(domain));
  if (ends_in_a_number(ascii)) {
    QM_TRY_ASSIGN(auto v4, parse_ipv4(ascii));
    return ParsedHost{std::move(v4), UrlHostKind::kIpv4};
  }
  return ParsedHost{std::move(ascii), UrlHostKind::kDomain};
}

// ---- the state machine ----

bool is_single_dot(std::string_view s) { return s == "." || ascii_lower(s) == "%2e"; }
bool is_double_dot(std::string_view s) {
  const auto l = ascii_lower(s);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

enum class State {
  kSchemeStart,
  kScheme,
  kSpecialAuthoritySlashes,
  kSpecialAuthorityIgnoreSlashes,
  kPathOrAuthority,
  kAuthority,
  kHost,
  kPort,
  kPathStart,
  kPath,
  kOpaquePath,
  kQuery,
  kFragment,
};

class Parser {
 public:
  Parser(std::string input, Url& url) : in_(std::move(input)), url_(url) {}

  Status run(State state, bool path_override = false) {
    state_ = state;
    override_ = path_override;
    for (;;) {
      QM_TRY(step());
      if (done_ || pointer_ >= static_cast<std::ptrdiff_t>(in_.size())) return {};
      ++pointer_;
    }
  }

 private:
  int c() const {
    return pointer_ >= 0 && pointer_ < static_cast<std::ptrdiff_t>(in_.size())
               ? static_cast<unsigned char>(in_[static_cast<std::size_t>(pointer_)])
               : kEof;
  }
  std::string_view remaining() const {
    const auto next = static_cast<std::size_t>(pointer_ + 1);
    return next < in_.size() ? std::string_view(in_).substr(next) : std::string_view();
  }
  bool special() const { return is_special_scheme(url_.scheme); }
  bool is_slash(int ch) const { return ch == '/' || (special() && ch == '\\'); }
  bool ends_authority(int ch) const { return ch == kEof || ch == '?' || ch == '#' || is_slash(ch); }

  Status step() {
    const int ch = c();
    switch (state_) {
      case State::kSchemeStart:
        if (!is_alpha(ch)) return fail(std::string(kUrlRelativeWithoutBase));
        buffer_ += lower(static_cast<char>(ch));
        state_ = State::kScheme;
        return {};
      case State::kScheme: return scheme_step(ch);
      case State::kSpecialAuthoritySlashes:
        state_ = State::kSpecialAuthorityIgnoreSlashes;
        if (ch == '/' && remaining().starts_with('/')) {
          ++pointer_;
        } else {
          --pointer_;
        }
        return {};
      case State::kSpecialAuthorityIgnoreSlashes:
        if (ch != '/' && ch != '\\') {
          state_ = State::kAuthority;
          --pointer_;
        }
        return {};
      case State::kPathOrAuthority:
        if (ch == '/') {
          state_ = State::kAuthority;
        } else {
          state_ = State::kPath;
          --pointer_;
        }
        return {};
      case State::kAuthority: return authority_step(ch);
      case State::kHost: return host_step(ch);
      case State::kPort: return port_step(ch);
      case State::kPathStart: path_start_step(ch); return {};
      case State::kPath: path_step(ch); return {};
      case State::kOpaquePath:
        if (ch == '?') {
          url_.query = "";
          state_ = State::kQuery;
        } else if (ch == '#') {
          url_.fragment = "";
          state_ = State::kFragment;
        } else if (ch != kEof) {
          percent_encode_into(url_.opaque_path,
                              std::string_view(&in_[static_cast<std::size_t>(pointer_)], 1),
                              EncodeSet::kC0Control);
        }
        return {};
      case State::kQuery:
        if (ch == '#' || ch == kEof) {
          percent_encode_into(*url_.query, buffer_,
                              special() ? EncodeSet::kSpecialQuery : EncodeSet::kQuery);
          buffer_.clear();
          if (ch == '#') {
            url_.fragment = "";
            state_ = State::kFragment;
          }
        } else {
          buffer_ += static_cast<char>(ch);
        }
        return {};
      case State::kFragment:
        if (ch != kEof) {
          percent_encode_into(*url_.fragment,
                              std::string_view(&in_[static_cast<std::size_t>(pointer_)], 1),
                              EncodeSet::kFragment);
        }
        return {};
    }
    return {};
  }

  Status scheme_step(int ch) {
    if (is_alpha(ch) || is_digit(ch) || ch == '+' || ch == '-' || ch == '.') {
      buffer_ += lower(static_cast<char>(ch));
      return {};
    }
    if (ch != ':') return fail(std::string(kUrlRelativeWithoutBase));
    url_.scheme = std::move(buffer_);
    buffer_.clear();
    if (url_.scheme == "file") return fail(std::string(kUrlFileUnsupported));
    if (special()) {
      state_ = State::kSpecialAuthoritySlashes;
    } else if (remaining().starts_with('/')) {
      state_ = State::kPathOrAuthority;
      ++pointer_;
    } else {
      url_.has_opaque_path = true;
      state_ = State::kOpaquePath;
    }
    return {};
  }

  Status authority_step(int ch) {
    if (ch == '@') {
      if (at_sign_seen_) buffer_.insert(0, "%40");
      at_sign_seen_ = true;
      for (char b : buffer_) {
        if (b == ':' && !password_token_seen_) {
          password_token_seen_ = true;
          continue;
        }
        percent_encode_into(password_token_seen_ ? url_.password : url_.username,
                            std::string_view(&b, 1), EncodeSet::kUserinfo);
      }
      buffer_.clear();
    } else if (ends_authority(ch)) {
      if (at_sign_seen_ && buffer_.empty()) return fail(std::string(kUrlEmptyHost));
      pointer_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
      buffer_.clear();
      state_ = State::kHost;
    } else {
      buffer_ += static_cast<char>(ch);
    }
    return {};
  }

  Status host_step(int ch) {
    if (ch == ':' && !inside_brackets_) {
      if (buffer_.empty()) return fail(std::string(kUrlEmptyHost));
      QM_TRY(set_host());
      state_ = State::kPort;
    } else if (ends_authority(ch)) {
      --pointer_;
      if (special() && buffer_.empty()) return fail(std::string(kUrlEmptyHost));
      QM_TRY(set_host());
      state_ = State::kPathStart;
    } else {
      if (ch == '[') inside_brackets_ = true;
      if (ch == ']') inside_brackets_ = false;
      buffer_ += static_cast<char>(ch);
    }
    return {};
  }

  Status set_host() {
    QM_TRY_ASSIGN(auto host, parse_host(buffer_, special()));
    url_.host = std::move(host.text);
    url_.host_kind = host.kind;
    buffer_.clear();
    return {};
  }

  Status port_step(int ch) {
    if (is_digit(ch)) {
      buffer_ += static_cast<char>(ch);
      return {};
    }
    if (!ends_authority(ch)) return fail(std::string(kUrlInvalidPort));
    if (!buffer_.empty()) {
      std::uint32_t port = 0;
      for (char d : buffer_) {
        port = port * 10 + static_cast<std::uint32_t>(d - '0');
        if (port > 65535) return fail(std::string(kUrlInvalidPort));
      }
      if (default_port_of(url_.scheme) == port) {
        url_.port.reset();
      } else {
        url_.port = static_cast<std::uint16_t>(port);
      }
      buffer_.clear();
    }
    state_ = State::kPathStart;
    --pointer_;
    return {};
  }

  void path_start_step(int ch) {
    if (special()) {
      state_ = State::kPath;
      if (ch != '/' && ch != '\\') --pointer_;
    } else if (!override_ && ch == '?') {
      url_.query = "";
      state_ = State::kQuery;
    } else if (!override_ && ch == '#') {
      url_.fragment = "";
      state_ = State::kFragment;
    } else if (ch != kEof) {
      state_ = State::kPath;
      if (ch != '/') --pointer_;
    } else if (override_ && !url_.host) {
      url_.path_segments.emplace_back();
    }
  }

  void path_step(int ch) {
    const bool slash = is_slash(ch);
    if (ch == kEof || slash || (!override_ && (ch == '?' || ch == '#'))) {
      if (is_double_dot(buffer_)) {
        if (!url_.path_segments.empty()) url_.path_segments.pop_back();
        if (!slash) url_.path_segments.emplace_back();
      } else if (is_single_dot(buffer_)) {
        if (!slash) url_.path_segments.emplace_back();
      } else {
        url_.path_segments.push_back(buffer_);
      }
      buffer_.clear();
      if (ch == '?') {
        url_.query = "";
        state_ = State::kQuery;
      } else if (ch == '#') {
        url_.fragment = "";
        state_ = State::kFragment;
      }
    } else {
      percent_encode_into(buffer_, std::string_view(&in_[static_cast<std::size_t>(pointer_)], 1),
                          EncodeSet::kPath);
    }
  }

  std::string in_;
  Url& url_;
  State state_ = State::kSchemeStart;
  std::ptrdiff_t pointer_ = 0;
  std::string buffer_;
  bool override_ = false;
  bool done_ = false;
  bool at_sign_seen_ = false;
  bool password_token_seen_ = false;
  bool inside_brackets_ = false;
};

std::string preprocess(std::string_view raw) {
  const std::string text = utf8_lossy(raw);
  std::size_t begin = 0, end = text.size();
  while (begin < end && static_cast<unsigned char>(text[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(text[end - 1]) <= 0x20) --end;
  std::string out;
  out.reserve(end - begin);
  for (std::size_t i = begin; i < end; ++i)
    if (text[i] != '\t' && text[i] != '\n' && text[i] != '\r') out += text[i];
  return out;
}

}  // namespace

std::optional<std::uint16_t> default_port_of(std::string_view scheme) {
  for (const auto& s : kSpecialSchemes)
    if (s.name == scheme) return s.default_port;
  return std::nullopt;
}

Result<Url> parse_url(std::string_view input) {
  Url url;
  QM_TRY(Parser(preprocess(input), url).run(State::kSchemeStart));
  return url;
}

bool Url::is_special() const { return is_special_scheme(scheme); }

std::uint16_t Url::port_or_default() const {
  if (port) return *port;
  return default_port_of(scheme).value_or(0);
}

std::string Url::host_for_connect() const {
  if (!host) return {};
  if (host_kind == UrlHostKind::kIpv6) return host->substr(1, host->size() - 2);
  return *host;
}

std::string Url::pathname() const {
  if (has_opaque_path) return opaque_path;
  std::string out;
  for (const auto& segment : path_segments) {
    out += '/';
    out += segment;
  }
  return out;
}

std::string Url::href() const {
  std::string out = scheme + ':';
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ':' + password;
      out += '@';
    }
    out += *host;
    if (port) out += ':' + std::to_string(*port);
  } else if (!has_opaque_path && path_segments.size() > 1 && path_segments[0].empty()) {
    out += "/.";
  }
  out += pathname();
  if (query) out += '?' + *query;
  if (fragment) out += '#' + *fragment;
  return out;
}

bool Url::set_scheme(std::string_view new_scheme) {
  if (new_scheme.empty() || !is_alpha(static_cast<unsigned char>(new_scheme[0]))) return false;
  for (char ch : new_scheme) {
    const int c = static_cast<unsigned char>(ch);
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  const std::string lowered = ascii_lower(new_scheme);
  if (is_special_scheme(lowered) != is_special()) return false;
  if (lowered == "file") return false;
  scheme = lowered;
  if (port && default_port_of(scheme) == *port) port.reset();
  return true;
}

void Url::set_pathname(std::string_view new_path) {
  if (has_opaque_path) return;
  path_segments.clear();
  // Tabs and newlines are removed as in parsing; the input is never trimmed here.
  std::string cleaned;
  for (char ch : utf8_lossy(new_path))
    if (ch != '\t' && ch != '\n' && ch != '\r') cleaned += ch;
  // The path states never fail: what they cannot take they percent-encode.
  (void)Parser(std::move(cleaned), *this).run(State::kPathStart, /*path_override=*/true);
}

}  // namespace quillmox::base
