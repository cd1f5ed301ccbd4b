// Records of the node's API as the dashboard reads them.

export interface SharedFolderInfo {
  folderId: string;
  label: string;
  mode: string;
}

export interface Peer {
  id: string;
  name: string;
  addresses: string[] | null;
  publicAddr?: string;
  status: string;
  connectionType: string;
  lastSeen: string;
  isPaired: boolean;
  sharedFolders: SharedFolderInfo[] | null;
}

export interface Folder {
  id: string;
  label: string;
  localPath: string;
  sharedWith: Record<string, boolean> | null;
  fileCount: number;
  totalSize: number;
  // Present while a sync of the folder runs downloads: the bytes its plan brings from peers and
  // how many of them have arrived.
  bytesPlanned?: number;
  bytesDone?: number;
  // Present when the node's configuration directory lies inside the folder (it is never
  // synced); its path relative to the folder, "" when it is the folder itself.
  containsConfigDir?: boolean;
  configDirPath?: string;
}

export interface PendingShare {
  remoteFolderId: string;
  peerId: string;
  peerName: string;
  folderLabel: string;
  fileCount: number;
  totalSize: number;
}

export interface Transfer {
  id: string;
  type: string; // "download" or "upload"
  path: string;
  folderLabel: string;
  folderId: string;
  peerId: string;
  peerName: string;
  totalSize: number;
  transferred: number;
  status: string;
  startTime: string;
}

export interface LastError {
  folderId: string;
  peerName: string;
  error: string;
  occurredAt: string;
}

export interface GlobalStats {
  totalUpload: number;
  totalDownload: number;
  currentRateUp: number;
  currentRateDown: number;
  activeTransfers: Transfer[] | null;
  lastError: LastError | null;
}

export interface AppState {
  deviceId: string;
  deviceName: string;
  peers: Peer[] | null;
  folders: Folder[] | null;
  stats: GlobalStats;
  pendingShares?: PendingShare[] | null;
}

export interface LogEntry {
  timestamp: string;
  level: string;
  message: string;
  category: string;
}

export interface SyncEvent {
  id: number;
  folderId: string;
  peerId: string;
  action: string;
  relativePath: string;
  size: number;
  timestamp: number;
  success: boolean;
  errorMessage?: string;
}

export interface ActiveTransferRow {
  id: string;
  folderId: string;
  peerId: string;
  relativePath: string;
  direction: string;
  totalBytes: number;
  transferredBytes: number;
  progress: number;
  startedAt: number;
}

export interface ConflictRecord {
  id: string;
  folderId: string;
  folderLabel: string;
  path: string;
  copyName: string;
  copyRelativePath: string;
  copyPath: string;
  detectedAt: number;
  winnerPeerName: string;
}

export interface ConfigResponse {
  deviceName: string;
  startOnBoot: boolean;
  startMinimized: boolean;
  minimizeToTray: boolean;
  customDiscoveryServer?: string;
  maxConcurrentDownloads: number;
}
