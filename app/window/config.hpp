// The configuration the window's shell is started with, made once at start-up from the product's
// identity (app/product.hpp) and the values below.
#pragma once

#include "platform/shell/config.hpp"

namespace pellumbrax::app::window {

// Builds the configuration. A version that is not a semantic version is a Bug.
shell::Config make_config();

}  // namespace pellumbrax::app::window
