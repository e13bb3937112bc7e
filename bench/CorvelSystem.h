// Corvel through its public interface only. Endpoint 1 starts first and
// hosts the context's server; every other endpoint never hosts it.
#pragma once

#include <memory>

#include "Options.h"
#include "Transport.h"

namespace CorvelBench {

std::unique_ptr<Transport> MakeCorvelTransport(const Plan& plan);

}  // namespace CorvelBench
