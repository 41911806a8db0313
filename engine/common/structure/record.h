#pragma once
// How an option record describes itself, once, for both the decoder and the JSON writer.
//
// A record is a plain struct whose defaults are its member initializers. After the struct, at
// the same namespace scope, one macro lists its members with their tags in the usual tag syntax
// (`tagname:"key,flag,flag" other:"..."`), one tag per decoder that reads the record, plus an
// optional `json` tag for its JSON form:
//
//   struct RealityOption {
//     std::string dest;
//     std::vector<std::string> shortID;
//     int64_t maxTimeDifference = 0;
//     std::optional<LimitOption> limitUpload;    // absent stays apart from empty
//   };
//   VANTOREL_RECORD(RealityOption,
//     (dest,              R"(inbound:"dest" json:"dest")")
//     (shortID,           R"(inbound:"short-id" json:"short-id")")
//     (maxTimeDifference, R"(inbound:"max-time-difference,omitempty" json:"max-time-difference,omitempty")")
//     (limitUpload,       R"(inbound:"limit-fallback-upload,omitempty")"))
//
// Records that embed others derive from them and name the bases; base fields are read from the
// same map (squashed) and written inline in JSON, ahead of the record's own fields:
//
//   struct SocksOption : BaseOption { bool udp = true; };
//   VANTOREL_RECORD_DERIVED(SocksOption, (BaseOption), (udp, R"(inbound:"udp,omitempty")"))
//
// Decoder tag flags: "omitempty" (the key may be missing), "squash" (a record member read from
// the same map), "remain" (a map member that takes every key no other field used). A key "-"
// is never read. An empty key stands for the field's own name: the member's identifier with a
// trailing "_" dropped and its first letter upper-cased ("nameStr" -> "NameStr"); JSON uses the
// same name when the record has no `json` key for the field.
//
// Types whose values are written as text (enumerations, addresses) take part through
//   Result<void> UnmarshalText(std::string_view)  and  std::string MarshalText() const
// as members, or as free functions `UnmarshalText(T&, std::string_view)` and
// `MarshalText(const T&)` found beside T (for enumerations).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <boost/preprocessor/punctuation/remove_parens.hpp>
#include <boost/preprocessor/seq/for_each.hpp>
#include <boost/preprocessor/seq/variadic_seq_to_seq.hpp>
#include <boost/preprocessor/stringize.hpp>
#include <boost/preprocessor/tuple/elem.hpp>

#include "common/error.h"
#include "common/structure/value.h"

namespace vantorel::structure {

template <class T>
struct Tag {};

template <class... B>
struct Bases {};

// One member of a record: where it lives, its identifier and its tag text.
template <class C, class M>
struct Field {
  using Member = M;
  M C::*ptr;
  std::string_view member;
  std::string_view tags;
};

template <class C, class BasesT, class... Fs>
struct RecordDesc {
  using Type = C;
  using BaseList = BasesT;
  std::string_view name;
  std::tuple<Fs...> fields;
};

template <class C, class... B, class... M>
constexpr auto MakeRecord(std::string_view name, Bases<B...>, Field<C, M>... fs) {
  static_assert((std::is_base_of_v<B, C> && ...), "a listed base is not a base of the record");
  return RecordDesc<C, Bases<B...>, Field<C, M>...>{name, {fs...}};
}

template <class C, class M>
constexpr Field<C, M> MakeField(M C::*ptr, std::string_view member, std::string_view tags) {
  return {ptr, member, tags};
}

// A described record: VANTOREL_RECORD made its description.
template <class T>
concept Record = requires {
  vantorelStructureRecord(Tag<T>{});
};

template <class T>
constexpr auto Describe() {
  return vantorelStructureRecord(Tag<T>{});
}

// ---- type classification shared by the decoder and the JSON writer ----

template <class T>
struct IsOptionalT : std::false_type {};
template <class T>
struct IsOptionalT<std::optional<T>> : std::true_type {};
template <class T>
inline constexpr bool IsOptional = IsOptionalT<T>::value;

template <class T>
struct IsVectorT : std::false_type {};
template <class T, class A>
struct IsVectorT<std::vector<T, A>> : std::true_type {};
template <class T>
inline constexpr bool IsVector = IsVectorT<T>::value;

template <class T>
inline constexpr bool IsBytes = std::is_same_v<T, std::vector<uint8_t>>;

template <class T>
struct IsStdMapT : std::false_type {};
template <class K, class V, class C, class A>
struct IsStdMapT<std::map<K, V, C, A>> : std::true_type {};
template <class T>
inline constexpr bool IsStdMap = IsStdMapT<T>::value;

template <class T>
inline constexpr bool IsMapKind = IsStdMap<T> || std::is_same_v<T, ValueMap>;

template <class T>
inline constexpr bool IsInteger = std::is_integral_v<T> && !std::is_same_v<T, bool>;

template <class T>
concept MemberUnmarshalText = requires(T& t, std::string_view s) {
  { t.UnmarshalText(s) } -> std::same_as<Result<void>>;
};
template <class T>
concept FreeUnmarshalText = requires(T& t, std::string_view s) {
  { UnmarshalText(t, s) } -> std::same_as<Result<void>>;
};
template <class T>
concept TextUnmarshaler = MemberUnmarshalText<T> || FreeUnmarshalText<T>;

template <class T>
concept MemberMarshalText = requires(const T& t) {
  { t.MarshalText() } -> std::convertible_to<std::string>;
};
template <class T>
concept FreeMarshalText = requires(const T& t) {
  { MarshalText(t) } -> std::convertible_to<std::string>;
};
template <class T>
concept TextMarshaler = MemberMarshalText<T> || FreeMarshalText<T>;

// ---- helpers (structure.cpp) ----

// The value of one tag key in a tag text, as the usual tag syntax reads it; empty when absent.
std::string LookupTag(std::string_view tags, std::string_view key);
// A field's own name from its member identifier: "nameStr_" -> "NameStr".
std::string FieldName(std::string_view member);
// The unqualified name of a type from the compiler's view of it.
std::string PrettyTypeName(std::string_view signature);

template <class T>
std::string RawTypeName() {
  return PrettyTypeName(__PRETTY_FUNCTION__);
}

// Names of destination types and kinds as error texts write them.
template <class T>
std::string TypeNameOf() {
  if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (IsInteger<T>) {
    return (std::is_signed_v<T> ? "int" : "uint") + std::to_string(sizeof(T) * 8);
  } else if constexpr (std::is_same_v<T, float>) {
    return "float32";
  } else if constexpr (std::is_same_v<T, double>) {
    return "float64";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<T, Value>) {
    return "any";
  } else if constexpr (std::is_same_v<T, ValueMap>) {
    return "map[string]any";
  } else if constexpr (IsOptional<T>) {
    return "*" + TypeNameOf<typename T::value_type>();
  } else if constexpr (IsVector<T>) {
    return "[]" + TypeNameOf<typename T::value_type>();
  } else if constexpr (IsStdMap<T>) {
    return "map[" + TypeNameOf<typename T::key_type>() + "]" + TypeNameOf<typename T::mapped_type>();
  } else if constexpr (Record<T>) {
    return std::string(Describe<T>().name);
  } else {
    return RawTypeName<T>();
  }
}

template <class T>
std::string KindNameOf() {
  if constexpr (std::is_enum_v<T>) {
    return TypeNameOf<std::underlying_type_t<T>>();
  } else if constexpr (std::is_arithmetic_v<T>) {
    return TypeNameOf<T>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<T, Value>) {
    return "any";
  } else if constexpr (IsOptional<T>) {
    return "ptr";
  } else if constexpr (IsVector<T>) {
    return "slice";
  } else if constexpr (IsMapKind<T>) {
    return "map";
  } else {
    return "struct";
  }
}

}  // namespace vantorel::structure

#define VANTOREL_STRUCTURE_FIELD_(r, T, f)                             \
  , ::vantorel::structure::MakeField(&T::BOOST_PP_TUPLE_ELEM(2, 0, f), \
                                     BOOST_PP_STRINGIZE(BOOST_PP_TUPLE_ELEM(2, 0, f)), BOOST_PP_TUPLE_ELEM(2, 1, f))

// VANTOREL_RECORD(Type, (member, "tags") (member, "tags") ...)
#define VANTOREL_RECORD(T, FIELDS) VANTOREL_RECORD_DERIVED(T, (), FIELDS)

// VANTOREL_RECORD_DERIVED(Type, (Base, ...), (member, "tags") ...)
#define VANTOREL_RECORD_DERIVED(T, BASES, FIELDS)                                                 \
  [[maybe_unused]] inline constexpr auto vantorelStructureRecord(::vantorel::structure::Tag<T>) { \
    return ::vantorel::structure::MakeRecord(                                                     \
        #T, ::vantorel::structure::Bases<BOOST_PP_REMOVE_PARENS(BASES)> {} BOOST_PP_SEQ_FOR_EACH( \
                VANTOREL_STRUCTURE_FIELD_, T, BOOST_PP_VARIADIC_SEQ_TO_SEQ(FIELDS)));             \
  }
