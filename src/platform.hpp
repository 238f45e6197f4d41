#pragma once
// Desktop platform services. For now the system-proxy status that the subscription
// download reads; the rest of the platform family joins it here.
#include <nlohmann/json.hpp>

namespace quorvi {
class App;
}

namespace quorvi::platform {

// {success: true, enabled (the stored `systemProxyEnabled`, false when unreadable),
// host: null, port: null, source: "stored"}: on Linux no proxy address is reported.
// Never fails. Reads the settings: call it from the blocking pool.
nlohmann::json system_proxy_status(App& app);

}  // namespace quorvi::platform
