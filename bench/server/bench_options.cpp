// Reading a benchmark's command line against its table of options.

#include "bench_options.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "text.h"

namespace {

// The row of `kind` with nothing set: each kind's function below sets the
// name, the help and the one place the value goes.
BenchOption row_of(OptionKind kind, const char* name, const char* value, const char* help) {
  BenchOption row{};
  row.name = name;
  row.kind = kind;
  row.value = value;
  row.help = help;
  return row;
}

// A bound as the help and the refusals print it: whole numbers without a
// fraction or an exponent.
std::string number_text(double value) {
  char text[32];
  if (std::fabs(value) < 1e15 && value == std::floor(value))
    std::snprintf(text, sizeof text, "%lld", static_cast<long long>(value));
  else
    std::snprintf(text, sizeof text, "%g", value);
  return text;
}

std::string range_text(const BenchOption& row) {
  return "from " + number_text(row.low) + " to " + number_text(row.high);
}

bool read_integer(std::string_view text, const BenchOption& row, int64_t* out) {
  return parse_integer(text, static_cast<int64_t>(row.low), static_cast<int64_t>(row.high), out);
}

// The whole of `text` as a decimal number in the row's range; "nan" and
// "inf" are numbers to from_chars, but in no range.
bool read_decimal(std::string_view text, const BenchOption& row, double* out) {
  double value = 0;
  const char* end = text.data() + text.size();
  const auto [at, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc() || at != end || !(value >= row.low && value <= row.high)) return false;
  *out = value;
  return true;
}

bool read_backend(std::string_view text, Backend* out) {
  for (Backend b : {Backend::sqlite, Backend::postgresql}) {
    if (text == backend_name(b)) {
      *out = b;
      return true;
    }
  }
  return false;
}

// The parts of `text` between commas; false when one of them is empty.
bool split_list(std::string_view text, std::vector<std::string_view>* parts) {
  parts->clear();
  for (;;) {
    const std::size_t comma = text.find(',');
    parts->push_back(text.substr(0, comma));
    if (parts->back().empty()) return false;
    if (comma == std::string_view::npos) return true;
    text.remove_prefix(comma + 1);
  }
}

bool read_integers(std::string_view text, const BenchOption& row, std::vector<int64_t>* out) {
  std::vector<std::string_view> parts;
  if (!split_list(text, &parts)) return false;
  std::vector<int64_t> numbers(parts.size());
  for (std::size_t i = 0; i < parts.size(); ++i)
    if (!read_integer(parts[i], row, &numbers[i])) return false;
  *out = std::move(numbers);
  return true;
}

bool read_backends(std::string_view text, std::vector<Backend>* out) {
  std::vector<std::string_view> parts;
  if (!split_list(text, &parts)) return false;
  std::vector<Backend> backends(parts.size());
  for (std::size_t i = 0; i < parts.size(); ++i)
    if (!read_backend(parts[i], &backends[i])) return false;
  *out = std::move(backends);
  return true;
}

// The value into the row's place, or the one line that says what it wants.
std::string apply(const BenchOption& row, std::string_view value) {
  const std::string name = row.name;
  const std::string given = "not '" + std::string(value) + "'";
  switch (row.kind) {
    case OptionKind::flag:
      *row.flag = true;
      return "";
    case OptionKind::integer:
      if (read_integer(value, row, row.integer)) return "";
      return name + " wants a whole number " + range_text(row) + ", " + given;
    case OptionKind::decimal:
      if (read_decimal(value, row, row.decimal)) return "";
      return name + " wants a number " + range_text(row) + ", " + given;
    case OptionKind::text:
      if (value.empty()) return name + " needs a non-empty value";
      *row.text = std::string(value);
      return "";
    case OptionKind::integers:
      if (read_integers(value, row, row.integers)) return "";
      return name + " wants whole numbers " + range_text(row) + " between commas, " + given;
    case OptionKind::backend:
      if (read_backend(value, row.backend)) return "";
      return name + " wants sqlite or postgresql, " + given;
    case OptionKind::backends:
      if (read_backends(value, row.backends)) return "";
      return name + " wants sqlite, postgresql or both between commas, " + given;
  }
  return name + " has a kind this reader does not know";
}

const BenchOption* find_row(std::span<const BenchOption> options, std::string_view name) {
  for (const BenchOption& row : options)
    if (name == row.name) return &row;
  return nullptr;
}

}  // namespace

BenchOption flag_option(const char* name, bool* where, const char* help) {
  BenchOption row = row_of(OptionKind::flag, name, "", help);
  row.flag = where;
  return row;
}

BenchOption integer_option(const char* name, int64_t* where, int64_t low, int64_t high,
                           const char* value, const char* help) {
  BenchOption row = row_of(OptionKind::integer, name, value, help);
  row.low = static_cast<double>(low);
  row.high = static_cast<double>(high);
  row.integer = where;
  return row;
}

BenchOption decimal_option(const char* name, double* where, double low, double high,
                           const char* value, const char* help) {
  BenchOption row = row_of(OptionKind::decimal, name, value, help);
  row.low = low;
  row.high = high;
  row.decimal = where;
  return row;
}

BenchOption text_option(const char* name, std::string* where, const char* value,
                        const char* help) {
  BenchOption row = row_of(OptionKind::text, name, value, help);
  row.text = where;
  return row;
}

BenchOption integers_option(const char* name, std::vector<int64_t>* where, int64_t low,
                            int64_t high, const char* value, const char* help) {
  BenchOption row = row_of(OptionKind::integers, name, value, help);
  row.low = static_cast<double>(low);
  row.high = static_cast<double>(high);
  row.integers = where;
  return row;
}

BenchOption backend_option(const char* name, Backend* where, const char* help) {
  BenchOption row = row_of(OptionKind::backend, name, "sqlite|postgresql", help);
  row.backend = where;
  return row;
}

BenchOption backends_option(const char* name, std::vector<Backend>* where, const char* help) {
  BenchOption row = row_of(OptionKind::backends, name, "sqlite,postgresql", help);
  row.backends = where;
  return row;
}

OptionsRead read_bench_options(std::span<const BenchOption> options,
                               const std::vector<std::string_view>& args) {
  OptionsRead read;
  for (std::size_t next = 0; next < args.size();) {
    const std::string_view arg = args[next++];
    if (arg == "-h" || arg == "--help") {
      read.ok = read.help = true;
      return read;
    }
    const std::size_t equals = arg.find('=');
    const std::string_view name = arg.substr(0, equals);
    const BenchOption* row = arg.starts_with("--") ? find_row(options, name) : nullptr;
    if (row == nullptr) {
      read.error = "unknown option '" + std::string(arg) + "' (try --help)";
      return read;
    }
    std::string_view value;
    if (row->kind == OptionKind::flag) {
      if (equals != std::string_view::npos) {
        read.error = std::string(name) + " takes no value";
        return read;
      }
    } else if (equals != std::string_view::npos) {
      value = arg.substr(equals + 1);
    } else if (next < args.size()) {
      value = args[next++];
    } else {
      read.error = std::string(name) + " needs a value";
      return read;
    }
    read.error = apply(*row, value);
    if (!read.error.empty()) return read;
  }
  read.ok = true;
  return read;
}

std::string bench_options_help(const char* program, const char* purpose,
                               std::span<const BenchOption> options) {
  // One width for every option's name and value, so the helps line up.
  std::vector<std::string> heads;
  for (const BenchOption& row : options)
    heads.push_back(std::string(row.name) + (row.value[0] != '\0' ? " " : "") + row.value);
  heads.push_back("-h, --help");
  std::size_t width = 0;
  for (const std::string& head : heads) width = std::max(width, head.size());
  std::string text = std::string("usage: ") + program + " [options]\n" + purpose + "\n\n";
  for (std::size_t i = 0; i < heads.size(); ++i) {
    const char* help = i < options.size() ? options[i].help : "show this text";
    text += "  " + heads[i] + std::string(width - heads[i].size() + 2, ' ') + help + "\n";
  }
  return text;
}

void read_bench_options_or_exit(int argc, char** argv, const char* program, const char* purpose,
                                std::span<const BenchOption> options) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  const OptionsRead read = read_bench_options(options, args);
  if (read.help) {
    std::fputs(bench_options_help(program, purpose, options).c_str(), stdout);
    std::exit(0);
  }
  if (!read.ok) {
    std::fprintf(stderr, "%s: %s\n", program, read.error.c_str());
    std::exit(2);
  }
}
