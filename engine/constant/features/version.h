#pragma once
// The processor variant this executable was built for, as the core updater names release assets.
// Taken from what the compiler was told to target; a build may override each with a definition
// (VANTOREL_ARM_VARIANT, VANTOREL_MIPS_VARIANT, VANTOREL_AMD64_VARIANT). Empty when not
// applicable to the target processor.

#include <string_view>

namespace vantorel::constant::features {

#if defined(VANTOREL_ARM_VARIANT)
inline constexpr std::string_view ArmVariant = VANTOREL_ARM_VARIANT;
#elif defined(__arm__) && defined(__ARM_ARCH)
#define VANTOREL_STR2(x) #x
#define VANTOREL_STR(x) VANTOREL_STR2(x)
inline constexpr std::string_view ArmVariant = VANTOREL_STR(__ARM_ARCH);
#undef VANTOREL_STR
#undef VANTOREL_STR2
#else
inline constexpr std::string_view ArmVariant = "";
#endif

#if defined(VANTOREL_MIPS_VARIANT)
inline constexpr std::string_view MipsVariant = VANTOREL_MIPS_VARIANT;
#elif defined(__mips__) && !defined(__mips64) && defined(__mips_soft_float)
inline constexpr std::string_view MipsVariant = "softfloat";
#elif defined(__mips__) && !defined(__mips64)
inline constexpr std::string_view MipsVariant = "hardfloat";
#else
inline constexpr std::string_view MipsVariant = "";
#endif

#if defined(VANTOREL_AMD64_VARIANT)
inline constexpr std::string_view Amd64Variant = VANTOREL_AMD64_VARIANT;
#elif defined(__x86_64__) && defined(__AVX512F__) && defined(__AVX512BW__) && defined(__AVX512VL__)
inline constexpr std::string_view Amd64Variant = "v4";
#elif defined(__x86_64__) && defined(__AVX2__) && defined(__BMI2__) && defined(__FMA__)
inline constexpr std::string_view Amd64Variant = "v3";
#elif defined(__x86_64__) && defined(__SSE4_2__) && defined(__POPCNT__)
inline constexpr std::string_view Amd64Variant = "v2";
#elif defined(__x86_64__)
inline constexpr std::string_view Amd64Variant = "v1";
#else
inline constexpr std::string_view Amd64Variant = "";
#endif

}  // namespace vantorel::constant::features
