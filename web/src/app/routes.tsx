import type { ReactNode } from "react";
import { Navigate, type RouteObject } from "react-router-dom";
import { RootLayout } from "./RootLayout";
import { HomeLayout } from "./HomeLayout";
import { Login } from "./Login";
import { AllPhotos } from "../views/AllPhotos";
import { Timeline } from "../views/Timeline";
import { Albums } from "../views/Albums";
import { Persons } from "../views/Persons";
import { FolderAlbum, FolderAlbums, GroupAi } from "../views/SmartAlbums";
import { AlbumStore } from "../stores/albums";
import { homeLoads } from "./HomeLayout";
import { Trash } from "../views/Trash";
import { Duplicates } from "../views/Duplicates";
import { Places } from "../views/Places";
import { Colors } from "../views/Colors";
import { Tags } from "../views/Tags";
import { Folder } from "../views/Folder";
import { FaceResults, FeatureResults, FolderResults, GeoResults, IdsResults, PersonResults, SimilarResults } from "../views/Search";

// The views below "/home", by path. Each view's page registers its row here as it lands; until
// then its path shows the empty page.
export const HOME_VIEWS: Array<{ path: string; element: ReactNode }> = [
  { path: "all", element: <AllPhotos /> },
  { path: "timeline", element: <Timeline /> },
  { path: "album", element: <Albums /> },
  { path: "person", element: <Persons /> },
  { path: "group-ai", element: <GroupAi /> },
  { path: "folder-album", element: <FolderAlbum /> },
  { path: "folder-albums", element: <FolderAlbums /> },
  { path: "search/person/:id", element: <PersonResults /> },
  { path: "search/image/:hash", element: <SimilarResults /> },
  { path: "search/featrue", element: <FeatureResults /> },
  { path: "search/geo/:hash", element: <GeoResults /> },
  { path: "search/folder", element: <FolderResults /> },
  { path: "search/face/:id", element: <FaceResults /> },
  { path: "search/ids", element: <IdsResults /> },
  { path: "trash", element: <Trash /> },
  { path: "duplicate", element: <Duplicates /> },
  { path: "geo", element: <Places /> },
  { path: "colors", element: <Colors /> },
  { path: "tags", element: <Tags /> },
  { path: "folder", element: <Folder /> },
];

// The photo grid's add-to-album entries list the albums from the start.
homeLoads.push(AlbumStore.load);

export const ROUTES: RouteObject[] = [
  {
    path: "/",
    element: <RootLayout />,
    children: [
      { index: true, element: <Navigate to="empty" replace /> },
      { path: "empty", element: null },
      // The desktop window opens "/index.html"; any other unknown path also waits for the start-up.
      { path: "*", element: null },
      { path: "login", element: <Login /> },
      {
        path: "home",
        element: <HomeLayout />,
        children: [{ index: true, element: <Navigate to="all" replace /> }, ...HOME_VIEWS],
      },
    ],
  },
];
