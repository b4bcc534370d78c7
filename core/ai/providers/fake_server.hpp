// The shared provider fake with the AI layer's endpoints, for tests outside core/ai that still
// include it from here (app/selection_document). New tests use testing/fake_server.hpp directly.
#pragma once

#include "core/ai/providers/provider.hpp"
#include "testing/fake_server.hpp"

namespace pellumbrax::ai::testing {

class FakeServer : public pellumbrax::testing::FakeServer {
public:
    Endpoints endpoints() const { return Endpoints::under(url()); }
};

using pellumbrax::testing::sse;

}  // namespace pellumbrax::ai::testing
