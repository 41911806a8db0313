#pragma once
// Values the build supplies (generated into the build tree by make_assets.py, see build.cmake):
// the keys are build settings and never part of the repository.
#include <string_view>

namespace vantorel::app::crypto {

// The image assets' AES key: 16, 24 or 32 characters, each character's code one key byte.
std::string_view imageKey();

// PEM text of the built-in RSA private key (PKCS#1 form).
std::string_view builtInRsaPrivateKeyPem();

// The build tree's asset folder, where the build put the encrypted images and the log key.
std::string_view buildAssetDir();

}  // namespace vantorel::app::crypto
