// The IR reaching sideways into the object readers: refused as well.
#pragma once
#include "object/ObjectView.h"
