// Exception classes (see exceptions.h).
#include "clickhouse/exceptions.h"

namespace clickhouse {

// The message is read from e before the move empties it; a null e gets fixed text and a default
// Exception.
ServerException::ServerException(std::unique_ptr<Exception> e)
    : Error(e ? e->display_text : std::string("unknown server exception")),
      exception_(e ? std::shared_ptr<const Exception>(std::move(e))
                   : std::make_shared<const Exception>()) {}

}  // namespace clickhouse
