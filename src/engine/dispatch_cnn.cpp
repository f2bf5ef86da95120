// Dispatch rows of the pooling, softmax, reduction and data-movement
// operators that convolutional networks are made of.
#include "engine/dispatch.h"

const kavro_row_entry kavro_rows_cnn[] = {
    {-1, {nullptr, nullptr, 0}},
};
