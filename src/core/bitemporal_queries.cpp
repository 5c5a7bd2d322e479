#include "core/temporal_core.hpp"
