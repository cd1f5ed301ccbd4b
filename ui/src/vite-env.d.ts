/// <reference types="vite/client" />

interface ImportMetaEnv {
  readonly VITE_DEFAULT_DISCOVERY_SERVER?: string;
}
