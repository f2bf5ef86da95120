// Dispatch rows of the convolution and matrix operators.
#include "engine/dispatch.h"

const kavro_row_entry kavro_rows_convolution[] = {
    {-1, {nullptr, nullptr, 0}},
};
