// The floor of a key look-up: one libsecret look-up of kest's stored key, nothing
// else. config_bench runs it as a process beside `kest config`.
#include <libsecret/secret.h>

int main() {
  SecretSchema schema{};
  schema.name = "dev.kest.ApiKey";
  schema.flags = SECRET_SCHEMA_NONE;
  schema.attributes[0] = {"target", SECRET_SCHEMA_ATTRIBUTE_STRING};
  GError* err = nullptr;
  gchar* secret = secret_password_lookup_sync(&schema, nullptr, &err, "target", "kest-api-key", nullptr);
  if (err != nullptr) g_error_free(err);
  const int found = secret != nullptr;
  if (secret != nullptr) secret_password_free(secret);
  return found ? 0 : 1;
}
