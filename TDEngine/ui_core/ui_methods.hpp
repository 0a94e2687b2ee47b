// The registration of the UI's library and album handlers, for the engine's start-up (which
// also sees the library's own face-detection interface, so this header names no UI type).
#pragma once

namespace Logic {

class MethodTable;

// Binds "libraryGetState" ... "createLibrary", "albumTypes" ... "setAlbumThumbnail", the
// album permission methods "albumsGetPermissions" ... "albumsSetPermissions", the album trees
// "createAlbumsFromAlbum" and "createAlbumsFromFilesystem", and the library edits
// "mergeLibrary", "updateLibrary" and "deleteItems" (with its aliases).
void register_library_album_methods(MethodTable& table);
// Binds the local UI's photo edits "setPhotoManipulation" ... "queuePhotosForDetection".
void register_photo_methods(MethodTable& table);
// Binds the local UI's "importPhotos" and "importPhotosFromDirectory".
void register_import_methods(MethodTable& table);
// Binds the photo listings, counts and date summaries of every UI ("photos" ... "photosByDate"),
// "getPhoto", "getPhotoThumbnail" and "duplicateImages".
void register_photo_query_methods(MethodTable& table);
// Binds the local UI's system actions "openPath" ... "recordAdClicked".
void register_system_methods(MethodTable& table);
// Binds "groups", "groupsCounts" (any UI) and the local UI's group edits "newGroup" ...
// "movePersonsBetweenGroups".
void register_group_methods(MethodTable& table);
// Binds "getFaceDetails", "facesCounts", "getFace", "getUnreviewedIdentities" (any UI) and the
// local UI's "setEyeCoordinates", "setRecognitionParameters", "getRecognitionStatus" and the
// face edits "newFace" ... "unsetNotPerson".
void register_face_methods(MethodTable& table);
// Binds "people", "peopleCounts" (any UI) and the local UI's "newPerson" ("addPerson"),
// "editPerson", "setPersonThumbnail" and "mergePersons".
void register_people_methods(MethodTable& table);

// Binds the local UI's "logPath", "getConfig", "setConfig", "getLibraryConfig" and
// "setLibraryConfig".
void register_config_methods(MethodTable& table);
// Names the configuration keys whose values are secrets (comm::add_secret_key_names).  The
// assembly calls it before the UI port opens: the log lines of a call are written before the
// method table (and so register_config_methods) is first looked into.
void register_config_secret_keys();
// Binds the local UI's account methods: "getRegistration" ... "reserveUsername", the remote
// access settings and the calls passed on to the registration server ("regAccountGet" ...
// "callRadida").
void register_account_methods(MethodTable& table);
// Binds the local UI's "submitSupportRequest".
void register_support_methods(MethodTable& table);
// Binds the local UI's "peerLibraries", the peer library browsing methods "peerAlbumTypes" ...
// "peerArrayCompare", and "getZoneAds" ("getAd", "getSSL"), which always fail.
void register_peer_methods(MethodTable& table);
// Binds the local UI's contact methods "vantlersGet" ... "vantlersRemove" and the two
// "sharing." entries that are not implemented.
void register_vantler_methods(MethodTable& table);
// Binds the local UI's contact group methods "vantlersGroupsGet" ...
// "vantlersGroupsRemoveVantlers".
void register_vantler_group_methods(MethodTable& table);
// Binds the local UI's photo sets on the sharing service: "hollisantUpload", "hollisantSave" and
// "hollisantCancel".
void register_upload_service_methods(MethodTable& table);
// Binds the local UI's transfers: "transferGet", "transferAll", "transferStart",
// "transferChangeState" and "transferRemove".
void register_transfer_methods(MethodTable& table);
// Binds the local UI's "getBackupConfig", "setBackupConfig", "getBackupInstances",
// "restorePhotos", "unrestorePhotos" and "restoreLibraryAndMerge".
void register_backup_methods(MethodTable& table);

}  // namespace Logic
