// The receipts CSV: amounts in the currency's units, cells a spreadsheet
// would run as formulas neutralised, and the file written for the user
// alone.
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "core/base/files.h"
#include "core/base/text.h"
#include "core/db/receipts/receipts.h"
#include "core/receipts/receipts.h"
#include "core/services/patterns/patterns.h"
#include "core/services/receipts/receipts.h"

namespace kestiva::services::receipts {

// Upper-cases the code before the exponent lookup, so "usd" and "USD" format alike. With an
// exponent of 2, -1234 becomes "-12.34"; with 0, 500 stays "500".
std::string FormatMinor(int64_t amount, const std::string& currency) {
  std::string code = currency;
  for (char& c : code) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const int exp = kestiva::receipts::CurrencyExponent(code);
  // The magnitude as unsigned, so the most negative amount has one too.
  uint64_t mag = amount < 0 ? uint64_t{0} - static_cast<uint64_t>(amount) : static_cast<uint64_t>(amount);
  std::string digits = std::to_string(mag);
  // Padding to three digits guarantees one before the point: 5 becomes "005", then "0.05".
  if (exp == 2) {
    while (digits.size() < 3) digits.insert(digits.begin(), '0');
    digits.insert(digits.end() - 2, '.');
  }
  return amount < 0 ? "-" + digits : digits;
}

namespace {

// The whole cell reads as a floating-point number the way strtod reads one
// (decimal, exponent, hexadecimal, infinity and NaN words).
bool IsNumber(const std::string& cell) {
  // strtod skips leading whitespace, so such cells are turned away first; a tab followed by a
  // digit is not a number here.
  if (cell.empty() || std::isspace(static_cast<unsigned char>(cell[0]))) return false;
  errno = 0;
  char* end = nullptr;
  std::strtod(cell.c_str(), &end);
  // The parse has to consume the whole cell: "12abc" stops after two characters and fails.
  return end == cell.c_str() + cell.size() && cell.find('\0') == std::string::npos;
}

bool NeedsQuotes(const std::string& f) {
  if (f.empty()) return false;
  if (f.find_first_of(",\"\r\n") != std::string::npos) return true;
  if (std::isspace(static_cast<unsigned char>(f[0]))) return true;
  // PostgreSQL's COPY reads a line holding only this as the end of the data, so it is quoted.
  return f == "\\.";
}

void AppendField(std::string& out, const std::string& f) {
  if (!NeedsQuotes(f)) {
    out += f;
    return;
  }
  // Inner quotes are doubled: a"b is written as "a""b".
  out += '"';
  for (char c : f) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

// 2024-03-05T23:30:00-08:00 gives 2024-03-05, although it is already the 6th in UTC. A time that
// does not parse is returned as stored, untrimmed.
std::string CSVDate(const std::string& stored) {
  // The calendar date in the offset the time was written with.
  std::string_view s = TrimSpace(stored);
  if (!db::parseReceiptTime(s)) return stored;
  return std::string(s.substr(0, 10));
}

}  // namespace

// A leading apostrophe makes spreadsheets treat the cell as text: "=A1" becomes "'=A1". The number
// test exempts negative amounts, so "-12.34" can still be summed.
std::string csvSafe(const std::string& cell) {
  if (cell.empty()) return cell;
  char c = cell[0];
  if ((c == '=' || c == '+' || c == '-' || c == '@' || c == '\t' || c == '\r') && !IsNumber(cell)) return "'" + cell;
  return cell;
}

// Header and cells are matched by position only, so a new column has to go into both arrays at the
// same place and into both loop bounds.
Result<std::string> ReceiptsCSV(const std::vector<ReceiptItem>& items) {
  std::string out;
  out.reserve(128 + items.size() * 160);
  const char* header[] = {"date",        "vendor",     "kind",      "status",        "amount",    "currency",
                          "order_number", "due_at",    "expected_at", "track_url", "vendor_domain", "message_id"};
  for (size_t i = 0; i < 12; ++i) {
    if (i) out += ',';
    out += header[i];
  }
  out += '\n';
  for (const ReceiptItem& it : items) {
    // A missing amount gives an empty cell, distinct from a zero amount.
    const std::string cells[] = {CSVDate(it.Date),
                                 it.Vendor,
                                 it.Kind,
                                 it.Status,
                                 it.AmountMinor ? FormatMinor(*it.AmountMinor, it.Currency) : "",
                                 it.Currency,
                                 it.OrderNumber,
                                 it.DueAt,
                                 it.ExpectedAt,
                                 it.TrackURL,
                                 it.VendorDomain,
                                 it.MessageID};
    for (size_t i = 0; i < 12; ++i) {
      if (i) out += ',';
      // The apostrophe goes in before quoting; the other way round, the first character could be a
      // quote and hide the formula sign.
      AppendField(out, csvSafe(cells[i]));
    }
    out += '\n';
  }
  return out;
}

// An unknown or empty kind yields the plain monthly name, such as receipts-2024-03.csv.
std::string ReceiptsCSVFileName(const std::string& month, const std::string& kind) {
  auto k = normalizeReceiptKind(kind);
  if (!k || k->empty()) return "receipts-" + month + ".csv";
  return "receipts-" + month + "-" + *k + "s.csv";
}

Result<std::string> writeReceiptsCSVAt(const std::string& path, const std::string& text) {
  if (Error e = WriteFileAtomic(path, text, 0600)) return Fail(e);
  return path;
}

Result<std::string> writeReceiptsCSV(const std::string& dir, const std::string& name, const std::string& text) {
  std::error_code ec;
  // Checked before the directory is created, because afterwards a new folder and an old one look
  // the same.
  bool existed = std::filesystem::exists(dir, ec);
  std::filesystem::create_directories(dir, ec);
  if (ec) return Fail(Errorf("create downloads dir: %s", ec.message().c_str()));
  // A folder made here holds the user's purchases: theirs alone. One that
  // was there keeps the user's own permissions.
  if (!existed) std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
  // Falls back to a fixed name when sanitising leaves nothing usable as a single file name in dir.
  // The file may therefore not carry the requested name, so callers should use the returned path.
  std::string safe = patterns::sanitizeFilename(name);
  if (safe.empty() || safe == "." || safe == ".." || safe.find('/') != std::string::npos) safe = "receipts.csv";
  auto path = WriteFileExclusive((std::filesystem::path(dir) / safe).string(), text, 0600);
  if (!path) return Fail(Wrap("save csv", path.error()));
  return path;
}

}  // namespace kestiva::services::receipts
