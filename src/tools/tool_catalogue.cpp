#include "tools/llm_tool_adapter.hpp"
