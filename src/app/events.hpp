#pragma once
// The name of every event the back end and the shell emit, each written once. Emit
// sites use these constants; the page bridge (ui/public/brask-compat.js) subscribes to
// the same texts, and `quorvi-devtool bridge-names` prints them so that a test can hold
// the two side by side.
#include <array>
#include <string_view>

namespace quorvi::app::events {

// --- Core lifecycle and TUN -------------------------------------------------------

// {success, existing?, configPath?, error?}: the automatic start at launch.
inline constexpr std::string_view kMihomoAutostart = "mihomo-autostart";
// {error}
inline constexpr std::string_view kMihomoStartFailed = "mihomo-start-failed";
// 0
inline constexpr std::string_view kMihomoStopped = "mihomo-stopped";
// {success, error?}
inline constexpr std::string_view kServiceRestarted = "service-restarted";
// bool: the system proxy is on
inline constexpr std::string_view kProxyStatus = "proxy-status";
// bool: TUN mode is on
inline constexpr std::string_view kTunStatus = "tun-status";

// --- Profiles -----------------------------------------------------------------------

// the configuration path, or null
inline constexpr std::string_view kActiveConfigChanged = "active-config-changed";
// {name, filePath, result}
inline constexpr std::string_view kSubscriptionAutoUpdated = "subscription-auto-updated";
// {name, filePath, error}
inline constexpr std::string_view kSubscriptionAutoUpdateFailed = "subscription-auto-update-failed";
// the subscription address to import
inline constexpr std::string_view kImportSubscription = "import-subscription";

// --- Controller ---------------------------------------------------------------------

// {groupName, nodeName}
inline constexpr std::string_view kNodeChanged = "node-changed";
// {}
inline constexpr std::string_view kTestAllNodes = "test-all-nodes";
// the connections summary
inline constexpr std::string_view kConnectionsUpdate = "connections-update";
// {}
inline constexpr std::string_view kConnectionsClosed = "connections-closed";
// the traffic figures
inline constexpr std::string_view kTrafficUpdate = "traffic-update";

// --- Window and AI relay ------------------------------------------------------------

// the window state of the main window
inline constexpr std::string_view kWindowStateChanged = "window-state-changed";
// {requestId, chunk}
inline constexpr std::string_view kAiProxyStreamChunk = "ai-proxy-stream-chunk";
// {requestId}
inline constexpr std::string_view kAiProxyStreamEnd = "ai-proxy-stream-end";
// {requestId, error}
inline constexpr std::string_view kAiProxyStreamError = "ai-proxy-stream-error";

// --- Appearance and navigation -------------------------------------------------------

// the resolved theme: "dark", "light" or the text stored
inline constexpr std::string_view kThemeChanged = "theme-changed";
// the accent colour stored
inline constexpr std::string_view kThemeColorChanged = "theme-color-changed";
// the appearance mode stored
inline constexpr std::string_view kAppearanceModeChanged = "appearance-mode-changed";
// {imagePath, imageData, opacity, blur}
inline constexpr std::string_view kApplyCustomBackground = "apply-custom-background";
// {}
inline constexpr std::string_view kClearCustomBackground = "clear-custom-background";
// the page to show
inline constexpr std::string_view kNavigateTo = "navigate-to";

// --- Tray ----------------------------------------------------------------------------

// {action, result}: the outcome of a tray menu action.
inline constexpr std::string_view kTrayAction = "tray-action";

// --- Core builds ---------------------------------------------------------------------

// {coreType, downloaded, error (error phase only), phase, progress, total, version}
inline constexpr std::string_view kCoreDownloadProgress = "core:download-progress";

// --- Backups -------------------------------------------------------------------------

// {uploaded, percentage, total}
inline constexpr std::string_view kBackupUploadProgress = "backup-upload-progress";
// {downloaded, percentage, total}
inline constexpr std::string_view kBackupDownloadProgress = "backup-download-progress";

// Every event above: what the page bridge may subscribe to today.
inline constexpr auto kEmitted = std::to_array<std::string_view>({
    kMihomoAutostart,
    kMihomoStartFailed,
    kMihomoStopped,
    kServiceRestarted,
    kProxyStatus,
    kTunStatus,
    kActiveConfigChanged,
    kSubscriptionAutoUpdated,
    kSubscriptionAutoUpdateFailed,
    kImportSubscription,
    kNodeChanged,
    kTestAllNodes,
    kConnectionsUpdate,
    kConnectionsClosed,
    kTrafficUpdate,
    kWindowStateChanged,
    kAiProxyStreamChunk,
    kAiProxyStreamEnd,
    kAiProxyStreamError,
    kThemeChanged,
    kThemeColorChanged,
    kAppearanceModeChanged,
    kApplyCustomBackground,
    kClearCustomBackground,
    kNavigateTo,
    kCoreDownloadProgress,
    kBackupUploadProgress,
    kBackupDownloadProgress,
    kTrayAction,
});

// Events the page bridge subscribes to whose emitting subsystem is not built yet
// (core logs). A subsystem that lands gives its names constants above and moves them
// into `kEmitted`.
inline constexpr auto kNotYetEmitted = std::to_array<std::string_view>({
    "mihomo-error",
    "mihomo-log",
    "mihomo-logs",
});

// --- The shell's own script API (not the bridge) -------------------------------------

// {type, paths?, position?}: file drags over the window, for `window.onDragDropEvent`.
inline constexpr std::string_view kDragDrop = "brask://drag-drop";
// Followed by a channel's number: one body of that page channel, in Base64.
inline constexpr std::string_view kChannelPrefix = "brask://channel/";

}  // namespace quorvi::app::events
