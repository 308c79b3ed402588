// The JSON-RPC connection library, all in one include.
#pragma once

#include "base/json.hpp"
#include "base/log.hpp"
#include "vantle/component.hpp"
#include "vantle/jsonrpc/actors.hpp"
#include "vantle/jsonrpc/connection.hpp"
#include "vantle/jsonrpc/error.hpp"
#include "vantle/jsonrpc/handlers.hpp"
#include "vantle/jsonrpc/message.hpp"
#include "vantle/jsonrpc/task_actor.hpp"
#include "vantle/jsonrpc/traits.hpp"
#include "vantle/util/task.hpp"
#include "vantle/util/util.hpp"
