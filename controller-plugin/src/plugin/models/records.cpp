/*
 * Turns JSON text into records and enum values, and records back into JSON text, on top of the
 * codec. Reads go through `decode`, which turns the codec's exceptions into a failed Result;
 * writes append to one string, and the `body()` methods are thin calls to `write_json`. The
 * template bodies live here, so other sources can use them only for the types instantiated below.
 */
#include "plugin/models/records.hpp"

#include "plugin/models/codec.hpp"

namespace quorvi::plugin::models {

namespace {

template <class T>
Result<T> decode(std::string_view text) {
  try {
    codec::Cursor cursor(text);
    // Starts from the members' initial values, which is what a `def` key missing from the text
    // leaves in place.
    T value{};
    codec::read(cursor, value);
    cursor.finish();
    return value;
  } catch (const codec::DecodeError& e) {
    return fail(e.text);
  } catch (const std::bad_alloc&) {
    // Has to precede the std::exception clause, which would otherwise catch std::bad_alloc first.
    return fail("out of memory");
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

}  // namespace

template <class T>
Result<T> read_json(std::string_view text) {
  return decode<T>(text);
}

template <class T>
std::string write_json(const T& value) {
  std::string out;
  codec::write(out, value);
  return out;
}

#define QUORVI_DEFINE_MODEL_IO(T)                    \
  template Result<T> read_json<T>(std::string_view); \
  template std::string write_json<T>(const T&);
// Defines both directions for the listed records; ErrorResponse stands apart because it gets a
// reader but no writer.
QUORVI_MODEL_RECORDS(QUORVI_DEFINE_MODEL_IO)
template Result<ErrorResponse> read_json<ErrorResponse>(std::string_view);
#undef QUORVI_DEFINE_MODEL_IO

std::string BaseConfig::body() const { return write_json(*this); }
std::string MihomoVersion::body() const { return write_json(*this); }
std::string Proxy::body() const { return write_json(*this); }
std::string Proxies::body() const { return write_json(*this); }
std::string Groups::body() const { return write_json(*this); }
std::string ProxyDelay::body() const { return write_json(*this); }
std::string Connections::body() const { return write_json(*this); }
std::string ProxyProvider::body() const { return write_json(*this); }
std::string ProxyProviders::body() const { return write_json(*this); }
std::string RuleProviders::body() const { return write_json(*this); }
std::string Rules::body() const { return write_json(*this); }

// ---- enums ----

std::string_view level_query_text(LogLevel level) {
  // Indexed by the enumerator's number, so the order must follow LogLevel and a new level needs
  // its text here.
  static constexpr std::string_view lower[] = {"debug", "info", "warning", "error", "silent"};
  return lower[static_cast<std::size_t>(level)];
}

template <ClosedEnum E>
Result<E> read_enum(const nlohmann::json& value) {
  // Goes back through text so that a lone enum value is parsed by the same codec path as one
  // inside a record.
  return decode<E>(base::json_text::dump(value));
}

template Result<ClashMode> read_enum<ClashMode>(const nlohmann::json&);
template Result<LogLevel> read_enum<LogLevel>(const nlohmann::json&);
template Result<FindProcessMode> read_enum<FindProcessMode>(const nlohmann::json&);
template Result<TunStack> read_enum<TunStack>(const nlohmann::json&);
template Result<ProviderType> read_enum<ProviderType>(const nlohmann::json&);
template Result<VehicleType> read_enum<VehicleType>(const nlohmann::json&);
template Result<RuleBehavior> read_enum<RuleBehavior>(const nlohmann::json&);
template Result<CoreUpdaterChannel> read_enum<CoreUpdaterChannel>(const nlohmann::json&);

}  // namespace quorvi::plugin::models
