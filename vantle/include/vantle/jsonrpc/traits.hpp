// How typed messages meet the untyped connection: JrMessage (a typed request
// or notification with its method name), JrResponsePayload (a typed response),
// and json_cast.
//
// A typed request type R provides
//   static constexpr std::string_view kMethod;   // e.g. "session/new"
//   using Response = ...;                         // the typed response
//   to_json / from_json (nlohmann ADL)            // its JSON form
// A typed notification type N provides kMethod and to_json / from_json.
// A type may instead provide its own
//   static std::optional<JrResult<T>> parse_notification(std::string_view, const Json&)
//   (or parse_request) to recognise several method names.
// UntypedMessage is itself a message of every method; its response type is Json.
#pragma once

#include "base/json.hpp"
#include "vantle/jsonrpc/error.hpp"
#include "vantle/jsonrpc/message.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace vantle {

// Converts a value into another type through JSON. Any failure in either step
// is the ParseError error (-32700 "Parse error", no data).
template <class To, class From>
JrResult<To> json_cast(const From& value) {
  try {
    if constexpr (std::is_same_v<std::decay_t<From>, Json>) {
      if constexpr (std::is_same_v<To, Json>) {
        return value;
      } else {
        return value.template get<To>();
      }
    } else {
      Json j = value;
      if constexpr (std::is_same_v<To, Json>) {
        return j;
      } else {
        return j.template get<To>();
      }
    }
  } catch (...) {
    return std::unexpected(parse_error());
  }
}

template <class T>
inline constexpr bool kIsUntyped = std::is_same_v<T, UntypedMessage>;

template <class T>
concept JrRequestType = kIsUntyped<T> || requires {
  typename T::Response;
  { T::kMethod } -> std::convertible_to<std::string_view>;
};

template <class T>
concept JrNotificationType = kIsUntyped<T> || requires {
  { T::kMethod } -> std::convertible_to<std::string_view>;
} || requires(std::string_view m, const Json& p) {
  { T::parse_notification(m, p) } -> std::same_as<std::optional<JrResult<T>>>;
};

template <class T>
struct ResponseOf {
  using type = typename T::Response;
};
template <>
struct ResponseOf<UntypedMessage> {
  using type = Json;
};
template <class T>
using response_t = typename ResponseOf<T>::type;

template <class T>
std::string method_of(const T& message) {
  if constexpr (kIsUntyped<T>) {
    return message.method;
  } else {
    return std::string(T::kMethod);
  }
}

// The UntypedMessage of a typed message, or InvalidParams (-32602) with the
// converter's message when the payload cannot be turned into JSON.
template <class T>
JrResult<UntypedMessage> into_untyped_message(const T& message) {
  if constexpr (kIsUntyped<T>) {
    return message;
  } else {
    return UntypedMessage::make(std::string(T::kMethod), message);
  }
}

// Nothing when `method` is not the type's; otherwise the typed value read
// with json_cast, or its error.
template <class T>
std::optional<JrResult<T>> parse_notification(std::string_view method, const Json& params) {
  if constexpr (kIsUntyped<T>) {
    return JrResult<T>(UntypedMessage{std::string(method), params});
  } else if constexpr (requires { T::parse_notification(method, params); }) {
    return T::parse_notification(method, params);
  } else {
    if (method != T::kMethod) return std::nullopt;
    return json_cast<T>(params);
  }
}

template <class T>
std::optional<JrResult<T>> parse_request(std::string_view method, const Json& params) {
  if constexpr (kIsUntyped<T>) {
    return JrResult<T>(UntypedMessage{std::string(method), params});
  } else if constexpr (requires { T::parse_request(method, params); }) {
    return T::parse_request(method, params);
  } else {
    if (method != T::kMethod) return std::nullopt;
    return json_cast<T>(params);
  }
}

// Why `params` do not read as T, for an answer to the peer; empty when T
// reads them with its own parse_request/parse_notification (which keeps no
// reason). Only called after a failed parse, so reading twice costs nothing
// on the usual path.
template <class T>
std::string why_params_do_not_fit(const Json& params) {
  if constexpr (kIsUntyped<T> || requires(std::string_view m) { T::parse_request(m, params); } ||
                requires(std::string_view m) { T::parse_notification(m, params); }) {
    return {};
  } else {
    try {
      (void)params.template get<T>();
    } catch (const std::exception& e) {
      return velnor::lossy_utf8(e.what());
    }
    return {};
  }
}

// JrResponsePayload: a typed response to JSON (an internal error with the
// converter's message on failure) ...
template <class T>
JrResult<Json> into_json(const T& response, std::string_view method) {
  (void)method;
  if constexpr (std::is_same_v<T, Json>) {
    return response;
  } else {
    try {
      return Json(response);
    } catch (const std::exception& e) {
      return std::unexpected(internal_error(e.what()));
    }
  }
}

// ... and JSON to a typed response, with json_cast.
template <class T>
JrResult<T> from_value(std::string_view method, Json value) {
  (void)method;
  if constexpr (std::is_same_v<T, Json>) {
    return value;
  } else {
    return json_cast<T>(value);
  }
}

}  // namespace vantle

// Outside every namespace, so the compiler spells T fully qualified.
template <class T>
std::string_view vantle_type_name_of() {
  std::string_view p = __PRETTY_FUNCTION__;
  auto start = p.find("T = ") + 4;
  auto end = p.find_first_of(";]", start);
  return p.substr(start, end - start);
}

namespace vantle {
// A readable, fully qualified name of T (for handler descriptions and logs).
template <class T>
std::string_view type_name() {
  return vantle_type_name_of<T>();
}
}  // namespace vantle
