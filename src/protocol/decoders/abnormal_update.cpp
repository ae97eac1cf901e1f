#include "protocol/decoders/abnormal_update.h"

namespace protocol {

void handle_buff_frame(StreamProcessor&, ByteView) {}

}  // namespace protocol
