#pragma once
// Carries a user's folders and autostart entry over from the earlier product
// (identifier "com.pernwick.desktop") to Quorvi's ("com.wexo318.quorvi.desktop").
// Both operations are silent when there is nothing to do and never stop the start.

namespace quorvi::storage::legacy_migration {

// Renames the earlier product's folder to the current one in the data, configuration
// and cache base folders, unless something already exists under the new name. A
// failed rename is printed on standard error and retried at the next start.
void migrate_legacy_app_dirs();

// Deletes $HOME/.config/autostart/pernwick.desktop; true when it did.
bool remove_legacy_autostart();

}  // namespace quorvi::storage::legacy_migration
