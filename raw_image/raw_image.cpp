#include "raw_image/raw_image.hpp"
