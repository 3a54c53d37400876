// The component schemas of the API description: the records the answers and bodies are made of,
// with the members of the task status and check code enumerations taken from the model. Builds a fresh value per call; thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <string>

#include "api/http_app.h"
#include "model/check_vocabulary.h"

namespace corvane::api::openapi {

// The texts of `values`, in order: an OpenAPI "enum" list.
template <typename E, std::size_t N>
Json enum_texts(const std::array<E, N>& values) {
  Json texts = Json::array();
  for (const auto value : values) texts.push_back(std::string(model::to_text(value)));
  return texts;
}

// The "components/schemas" object.
Json component_schemas();

}  // namespace corvane::api::openapi
