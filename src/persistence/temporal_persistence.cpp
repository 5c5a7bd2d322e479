#include "persistence/temporal_persistence.hpp"
