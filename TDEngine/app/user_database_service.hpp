// The user database as the application object starts and stops it: the file under the user
// directory, the random seed fed to the generator at start and renewed at stop.
#pragma once

#include "TDEngine/base/services.hpp"

namespace Logic {

class UserDatabaseService : public UserDatabase {
 public:
  void open() override;
  void seed_random() override;
  void save_random_seed() override;
  void close() override;
};

}  // namespace Logic
