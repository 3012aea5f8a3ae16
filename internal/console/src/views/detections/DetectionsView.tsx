import { ViewPlaceholder } from '../../shared/ViewPlaceholder';

export function DetectionsView() {
  return <ViewPlaceholder title="Detections" />;
}
