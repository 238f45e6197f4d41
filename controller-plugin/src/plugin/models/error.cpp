/*
 * Builds an error's display sentence from its kind plus the stored detail or id, and encodes that
 * same sentence for the pages, so both forms share one wording.
 */
#include "plugin/models/error.hpp"

#include "base/json_text.hpp"

namespace quorvi::plugin::models {

std::string Error::text() const {
  switch (kind_) {
    case Kind::Io: return "I/O error: " + detail_;
    case Kind::Websocket: return "Websocket error: " + detail_;
    // The one case that reads id_ instead of detail_: id 7 ends the sentence with "id: 7".
    case Kind::ConnectionNotFound: return "Connection not found for the given id: " + std::to_string(id_);
    case Kind::IpcSendTimeout: return "IPC send timeout";
    case Kind::MethodNotSupported: return "The " + detail_ + " method not supported";
    case Kind::FailedResponse: return "Failed Response, " + detail_;
    case Kind::HttpParse: return "Http Parse failed, " + detail_;
    case Kind::Parse: return "Parse error, " + detail_;
    case Kind::PoolNotInitialized: return "Connection pool not initialized";
    case Kind::PoolInitFailed: return "Connection pool init failed";
    case Kind::PoolFull: return "Connection pool is full";
    case Kind::ConnectionFailed: return "Connection failed, " + detail_;
    case Kind::ConnectionLost: return "Connection lost";
    // These five share one return: the wrapped error's text goes out with no prefix.
    case Kind::Request:
    case Kind::Json:
    case Kind::InvalidHeaderValue:
    case Kind::InvalidHeaderName:
    case Kind::Http: return detail_;
  }
  // Reached only if kind_ matches no case; with no default label, compiler switch warnings can
  // reveal a newly added Kind.
  return detail_;
}

std::string Error::to_json() const {
  std::string out;
  base::json_text::append_string(out, text());
  return out;
}

}  // namespace quorvi::plugin::models
