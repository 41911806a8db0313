#pragma once
// Where profiles live and how their files are written: one YAML file per profile in the home
// directory's "profiles" folder, named after the profile's id, holding the downloaded bytes as
// received.
#include <QByteArray>
#include <QString>

#include <cstdint>
#include <optional>
#include <string>

#include "model/settings_records.h"
#include "runtime/async.h"
#include "runtime/errors.h"

namespace vantorel::app {

namespace core {
class CoreFacade;
}

Task<QString> profilesDirectory();
Task<QString> profilePath(std::string id);
Task<bool> profileFileExists(const Profile& profile);
// The profile's file, created empty (with its folders) when missing.
Task<QString> profileFile(const Profile& profile);
// The file's modification time in microseconds since the epoch (the file is made first when missing).
Task<std::int64_t> profileFileModified(const Profile& profile);

// The downloaded bytes are no profile: not UTF-8 text, or the core refused them (its reason is the
// text).
class ProfileRefusedError : public AppError {
 public:
  using AppError::AppError;
};

// Checks the bytes with the core and, when it accepts them, replaces the profile's file with them
// (a temporary file renamed into place, so the file always holds one whole download). Returns the
// profile updated now. Fails with ProfileRefusedError on bytes that are not UTF-8 and with the
// core's error text.
Task<Profile> saveProfileBytes(core::CoreFacade& facade, Profile profile, QByteArray bytes);

// PEM certificates the profile downloads trust besides the system's (a private account service).
void setProfileDownloadCaFile(std::string path);

// Downloads the profile's URL, takes its label and quota from the answer, checks and stores it.
Task<Profile> downloadProfile(core::CoreFacade& facade, Profile profile);

// Downloads the profile when its file is missing and it has a URL; only the file is kept.
Task<> ensureProfileFile(core::CoreFacade& facade, const Profile& profile);

// What keeps the profile's file from giving the core any nodes: none when it holds text,
// otherwise the user's words for it (the file is missing, or empty or blank). The core then runs
// its defaults and answers as if all went well, so the app has to say it.
Task<std::optional<std::string>> profileFileProblem(const Profile& profile);

}  // namespace vantorel::app
