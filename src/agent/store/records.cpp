#include "agent/store/records.hpp"
